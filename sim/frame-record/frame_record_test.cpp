/*
 * Checks frame_record_format against exact text, building frames as int32_t arrays in the order
 * msg_len, code, sender_id, param1, param2.
 */
#include "sim/frame-record/frame_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string format(const void *block, int receiver, timespec when) {
    char buf[256];
    int n = frame_record_format(static_cast<const IpcMessage *>(block), receiver, when, buf, sizeof buf);
    return n < 0 ? "<too long>" : std::string(buf, static_cast<size_t>(n));
}

TEST(FrameRecord, OneLinePerFrameWithNullForMissingFields) {
    // A 20-byte header and 4 zero payload bytes, hence data_len 4; 0x360001 is printed in decimal
    // as 3538945.
    int32_t full[5] = {24, 0x360001, 65, -91, 3};
    unsigned char block[24] = {};
    std::memcpy(block, full, sizeof full);
    EXPECT_EQ(format(block, 210, {1798044001, 7000000}),
              R"({"time":"2026-12-23T16:40:01.007000Z","receiver_id":210,"msg_len":24,"code":3538945,"sender_id":65,)"
              R"("param1":-91,"param2":3,"data_len":4})");
    // 999999999 ns must be cut to .999999, not rounded into the next second.
    int32_t shortest[2] = {8, -2147483647 - 1};
    EXPECT_EQ(
        format(shortest, 3, {5, 999999999}),
        R"({"time":"1970-01-01T00:00:05.999999Z","receiver_id":3,"msg_len":8,"code":-2147483648,"sender_id":null,)"
        R"("param1":null,"param2":null,"data_len":0})");
    // 16 bytes end right after param1, so only param2 is null.
    int32_t sixteen[4] = {16, 1, 2, 3};
    EXPECT_NE(format(sixteen, 1, {0, 0}).find(R"("param1":3,"param2":null)"), std::string::npos);
}

TEST(FrameRecord, RefusesABufferTooSmall) {
    int32_t frame[5] = {20, 1, 2, 3, 4};
    char buf[16];
    EXPECT_EQ(frame_record_format(reinterpret_cast<const IpcMessage *>(frame), 1, {0, 0}, buf, sizeof buf), -1);
}

}  // namespace
