// Local IPC: one frame from ipc_send until the library's receive thread has
// handed it to the callback, for an empty frame and a full one (4096-byte
// payload). Each frame is a connection of its own, as on the device. Runs in
// the sandbox (./dev bench), whose /var/ipc/ is private.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libipc/ipc.h"

namespace {

constexpr int kBenchId = 65;
std::atomic<long> g_delivered{0};

void count_frame(IpcMessage *, int) { g_delivered.fetch_add(1, std::memory_order_release); }

bool ensure_receiver() {
    static const bool ok = [] {
        ipc_set_id(kBenchId);
        return ipc_register(count_frame, 0) == 0;
    }();
    return ok;
}

void BM_IpcSendDelivered(benchmark::State &state) {
    if (!ensure_receiver()) {
        state.SkipWithError("cannot listen on /var/ipc/65");
        return;
    }
    const int payload = static_cast<int>(state.range(0));
    std::vector<unsigned char> data(static_cast<size_t>(payload), 0x5A);
    for (auto _ : state) {
        long before = g_delivered.load(std::memory_order_acquire);
        if (ipc_send(kBenchId, 0x360002, 58, 0, data.data(), payload) != 0) {
            state.SkipWithError("ipc_send failed");
            return;
        }
        while (g_delivered.load(std::memory_order_acquire) == before)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (IPC_HEADER_SIZE + payload));
}
BENCHMARK(BM_IpcSendDelivered)->Arg(0)->Arg(IPC_DATA_MAX)->UseRealTime();

}  // namespace
