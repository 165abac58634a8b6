// Local IPC: one small frame per connection over UNIX stream sockets at
// /var/ipc/<id>. Senders connect, write one IpcMessage and close; a receiver
// registers its id and gets every frame on a receive thread.
#pragma once

#include <cstdint>

constexpr int IPC_DATA_MAX = 4096;
constexpr int IPC_HEADER_SIZE = 20;
constexpr int IPC_FRAME_MAX = IPC_HEADER_SIZE + IPC_DATA_MAX;  // 4116
constexpr int IPC_MIN_RECEIVED_LEN = 8;
constexpr const char *IPC_SOCKET_DIR = "/var/ipc/";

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

// Receives each frame on the receive thread; the block is freed when it returns.
// Only the first msg_len bytes of the message are valid.
using IpcCallback = void (*)(IpcMessage *message, int user_data);

// Sets this process's id: sender_id of every frame and the receiver's socket name. 0.
int ipc_set_id(int id);
// 0 sent, -1 failure, 1 payload longer than 4096 bytes.
int ipc_send(int dest_id, int code, int param1, int param2, const void *data, int data_len);
// ipc_send to ids 1..11 in turn; always 0.
int ipc_broadcast(int code, int param1, int param2, const void *data, int data_len);
// Listens on /var/ipc/<id> and starts the receive thread; 0 or -1.
int ipc_register(IpcCallback callback, int user_data);
// Stops the receive thread, clears the id and closes the listener; always 0.
int ipc_unregister();
void ipc_set_stop(int stop);
int ipc_get_stop();
void ipc_print_version();
