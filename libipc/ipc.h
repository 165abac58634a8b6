// Local IPC: one small frame per connection over UNIX stream sockets at
// /var/ipc/<id>. Senders connect, write one IpcMessage and close; a receiver
// registers its id and gets every frame on a receive thread.
#pragma once

#include <cstdint>
#include <cstring>

constexpr int IPC_DATA_MAX = 4096;
constexpr int IPC_HEADER_SIZE = 20;
constexpr int IPC_FRAME_MAX = IPC_HEADER_SIZE + IPC_DATA_MAX;  // 4116
constexpr int IPC_MIN_RECEIVED_LEN = 8;
constexpr const char *IPC_SOCKET_DIR = "/var/ipc/";
constexpr int IPC_LISTEN_BACKLOG = 64;
constexpr int IPC_BROADCAST_FIRST = 1;
constexpr int IPC_BROADCAST_LAST = 11;

// The frame on the wire: five native-order 32-bit integers, then the payload.
struct IpcMessage {
    int32_t msg_len;  // whole frame, this field included: 20 + payload
    int32_t code;
    int32_t sender_id;
    int32_t param1;
    int32_t param2;
    unsigned char data[IPC_DATA_MAX];
};
static_assert(sizeof(IpcMessage) == IPC_FRAME_MAX);

// Byte offsets of the fields, for readers of a received block.
constexpr int IPC_OFFSET_CODE = 4;
constexpr int IPC_OFFSET_SENDER_ID = 8;
constexpr int IPC_OFFSET_PARAM1 = 12;
constexpr int IPC_OFFSET_PARAM2 = 16;

// Receives each frame on the receive thread; the block is freed when it returns.
// Only the first msg_len bytes of the message are valid: a received block is
// exactly msg_len bytes (8 to 4116), so a frame under 20 bytes lacks fields.
using IpcCallback = void (*)(IpcMessage *message, int user_data);

// Reads the 32-bit field at `offset` of a received block into *value when the
// frame reaches that far; false (and *value untouched) when it does not.
inline bool ipc_message_field(const IpcMessage *message, int offset, int32_t *value) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(message);
    int32_t len = 0;
    std::memcpy(&len, bytes, sizeof len);
    if (offset < 0 || offset > len - 4)
        return false;
    std::memcpy(value, bytes + offset, sizeof *value);
    return true;
}

// Sets this process's id: sender_id of every frame and the receiver's socket name. 0.
int ipc_set_id(int id);
// 0 sent, -1 failure, 1 payload longer than 4096 bytes.
int ipc_send(int dest_id, int code, int param1, int param2, const void *data, int data_len);
// ipc_send to ids 1..11 in turn; always 0.
int ipc_broadcast(int code, int param1, int param2, const void *data, int data_len);
// Listens on /var/ipc/<id> and starts the receive thread; 0 or -1. While a
// receiver is registered a second call changes nothing and returns 0.
int ipc_register(IpcCallback callback, int user_data);
// Stops the receive thread, clears the id and closes the listener; always 0.
int ipc_unregister();
void ipc_set_stop(int stop);
int ipc_get_stop();
void ipc_print_version();

// Handles one accepted connection as the receive thread does: reads the
// length word, checks it (8..4116), reads the rest of the frame, closes
// `conn_fd` and hands the block to `callback`. Reads never go past the
// announced length. 0 when the frame was delivered, -1 when it was dropped
// (after its error line).
int ipc_receive_connection(int conn_fd, IpcCallback callback, int user_data);

// Seconds an accepted connection may take to deliver its frame before the
// receive thread drops it, so that a peer that connects and sends nothing
// cannot hold the receiver.
constexpr int IPC_RECEIVE_TIMEOUT_S = 5;
