#pragma once
// The capture-seal-send loop of the sharing end, with back-pressure: a new picture is
// taken only once the previous one has been written to the relay.
#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "core/screen_jpeg.hpp"
#include "core/seal.hpp"

namespace tovrel {

struct ShareLoopSteps {
    // Checked before every picture and while waiting for the previous send.
    std::function<bool()> sharing;
    // The key to seal with, read again for every picture. Nothing ends the loop quietly;
    // throwing ends it through the caller's failure path.
    std::function<std::optional<SessionKey>()> key;
    // Submits one binary message; the future completes once it is written (or failed).
    std::function<std::future<void>(Bytes)> send;
    std::chrono::nanoseconds period{66'666'667};  // sleep after each send: 1/15 s
    std::chrono::milliseconds check_every{20};     // how often `sharing` is polled while waiting
};

// Runs until `sharing` turns false or the key is gone. Raises capture, encode and seal
// failures; a send that failed on the relay does not stop it.
void run_share_loop(ShareCapture& capture, const ShareLoopSteps& steps);

}  // namespace tovrel
