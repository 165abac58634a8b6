// The producer's side of the shared image buffer: puts an image file into
// the segment under key 0xA130, under the buffer lock 0xA130, with the state
// word the upgrader reads; and removes the segment again. Used by the
// image-loader program of the simulated device and by romtool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace producer {

struct LoadOptions {
    // How long to wait for the buffer lock. A failed upgrade run leaves it
    // held, so a producer never waits without end.
    std::chrono::milliseconds lock_wait{std::chrono::seconds(10)};
    // Leave the buffer lock held after a load that succeeded: a producer
    // that never lets go.
    bool keep_lock = false;
};

// Creates the shared image buffer when absent (key 0xA130, 24 MiB), copies the image file in
// under the buffer lock 0xA130 and sets upgrader_state. false with a one-line reason in *error
// (no such file, image larger than the segment's image area, shared memory refused ...).
bool load_image_file(const char *path, uint32_t state, std::string *error);
bool load_image_file(const char *path, uint32_t state, const LoadOptions &options, std::string *error);
// Removes the segment. false with a one-line reason.
bool unload(std::string *error);
// Frees the buffer lock, whoever holds it. false when there is no such lock.
bool unlock_buffer(std::string *error);

// While a copy is under way and after one that failed, the buffer's state is
// this failure mark, so that no upgrader takes a partial image.
constexpr uint32_t kStateLoading = 0xFFFFFFFF;

}  // namespace producer
