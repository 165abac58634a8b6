// Fuzz target: the receive of one IPC connection. The input is every byte
// the peer sends before it closes; it goes through a socket pair into
// ipc_receive_connection, exactly as an accepted connection would. A frame
// is delivered exactly when the input announces a length from 8 to 4116 and
// holds that many bytes, and the delivered block is those bytes; the callback
// reads the whole block and formats it as the stand-ins record it, so any
// read past the block is a finding. The logger stays closed (threshold 0).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "libipc/ipc.h"
#include "sim/frame-record/frame_record.h"

namespace {

// Larger inputs add nothing: the receiver reads at most 4116 bytes.
constexpr size_t MAX_INPUT = 8192;

const uint8_t *g_input;
size_t g_input_size;
int g_delivered;

void check_frame(IpcMessage *message, int user_data) {
    if (user_data != 77)
        __builtin_trap();
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(message);
    int32_t msg_len = message->msg_len;
    if (msg_len < IPC_MIN_RECEIVED_LEN || msg_len > IPC_FRAME_MAX || static_cast<size_t>(msg_len) > g_input_size)
        __builtin_trap();
    if (std::memcmp(bytes, g_input, static_cast<size_t>(msg_len)) != 0)
        __builtin_trap();
    char line[256];
    timespec when{};
    if (frame_record_format(message, 210, when, line, sizeof line) < 0)
        __builtin_trap();
    ++g_delivered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > MAX_INPUT)
        return -1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    if (size > 0 && write(sv[1], data, size) != static_cast<ssize_t>(size))
        __builtin_trap();
    close(sv[1]);
    g_input = data;
    g_input_size = size;
    g_delivered = 0;
    int rc = ipc_receive_connection(sv[0], check_frame, 77);

    int32_t announced = 0;
    if (size >= sizeof announced)
        std::memcpy(&announced, data, sizeof announced);
    bool deliverable = size >= sizeof announced && announced >= IPC_MIN_RECEIVED_LEN && announced <= IPC_FRAME_MAX &&
                       size >= static_cast<size_t>(announced);
    if ((rc == 0) != deliverable || g_delivered != (deliverable ? 1 : 0))
        __builtin_trap();
    return 0;
}
