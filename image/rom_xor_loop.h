// The loop of the data checksum (rule 2): the XOR of the floor(byte_count / 4)
// little-endian words from start, any start alignment. rom_xor_words runs
// it (on x86-64 hosts as one copy per instruction set, chosen at load time);
// the benchmark also times it as built for the baseline, the form closest to
// what the device runs.
#pragma once

#include <cstdint>
#include <cstring>

// The words are loaded in pairs as 64-bit values: the low half of each is
// the word at the lower address, so folding the two halves of the combined
// XOR gives the XOR of all 32-bit words. Eight independent accumulators per
// 64-byte block let the compiler keep the loads in vector registers; memcpy
// loads make any start alignment legal. Always inlined, so that each caller
// builds it for its own target.
[[gnu::always_inline]] inline uint32_t rom_xor_words_loop(const uint8_t *start, uint64_t byte_count) {
    const uint64_t words = byte_count / 4;
    const uint64_t pairs = words / 2;
    constexpr uint64_t kLanes = 8;
    uint64_t lane[kLanes] = {};
    uint64_t pair = 0;
    for (; pair + kLanes <= pairs; pair += kLanes) {
        const uint8_t *block = start + pair * 8;
        for (uint64_t k = 0; k < kLanes; ++k) {
            uint64_t value;
            std::memcpy(&value, block + k * 8, sizeof value);
            lane[k] ^= value;
        }
    }
    uint64_t folded = 0;
    for (uint64_t k = 0; k < kLanes; ++k) {
        folded ^= lane[k];
    }
    for (const uint8_t *at = start + pair * 8, *end = start + pairs * 8; at < end; at += 8) {
        uint64_t value;
        std::memcpy(&value, at, sizeof value);
        folded ^= value;
    }
    uint32_t result = static_cast<uint32_t>(folded) ^ static_cast<uint32_t>(folded >> 32);
    if (words % 2 != 0) {
        uint32_t last;
        std::memcpy(&last, start + pairs * 8, sizeof last);
        result ^= last;
    }
    return result;
}
