// The hardware and MCU version probes, read from the SoC driver's entries.
#pragma once

#include <cstdint>

constexpr int HW_VERSION_BYTES = 8;
constexpr int DEVICE_IDENTIFIER = 213;

// Fills the eight-byte hardware version (byte 0 the device identifier 213,
// byte 3 the board version); always 0. Bytes the parse does not reach keep
// their value.
int get_hw_version(uint8_t *hw_version);
// Reads the MCU type (bits 16..23 of the mcu_ver number). 0, or -1 when the
// entry cannot be opened (mcu_type untouched).
int get_mcu_type(int *mcu_type);
