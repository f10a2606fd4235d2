#pragma once
// How a front end sets up its Session: the device service, waits and periods, the
// screen, input and clipboard facilities, the features it offers its user, and its own steps in
// the relay cycle.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/net/relay_link.hpp"
#include "core/net/service_client.hpp"
#include "core/platform/capture.hpp"
#include "core/platform/clipboard.hpp"
#include "core/platform/input_backend.hpp"
#include "core/platform/platform.hpp"

namespace tovrel {

// What a front end offers beyond viewing and control. Off, the session ignores the
// messages that belong to it, as a peer without the feature would.
struct SessionFeatures {
    bool chat = false;   // "chat" control messages and sealed "chatmsg" lines; send_chat
    bool files = false;  // "file-meta" and file chunk frames; send_file
    // Sealed "clipboard" messages both ways during a session (clipboard_share.hpp); the
    // user's switch is set_clipboard_sharing.
    bool clipboard = false;
    // A larger announcement is refused, and its chunks are dropped.
    std::uint64_t max_received_file_bytes = std::uint64_t{4} << 30;
    // Where received files wait until the front end moves them; empty means the user's
    // cache (default_incoming_folder()).
    std::filesystem::path incoming_folder;
};

// A front end's own steps in every relay cycle; each is optional.
struct RelayStages {
    std::function<void()> before_ticket;
    std::function<void()> before_open;
    // Runs on a helper thread once this end's key is announced; "online" waits for it
    // (a page that must exist before it can show the ID and PIN). Failures are ignored.
    std::function<void()> await_front_end;
};

// Video between peers that both have it (video_frame.hpp). Each end says, once keyed, what
// it decodes and encodes; the sharing end streams in the best codec both have, and JPEG to
// a peer that says nothing.
struct VideoOptions {
    bool encode = true;   // share as video when the peer decodes it
    bool decode = false;  // the front end takes video frames (take_video_frame) and decodes them
    std::chrono::nanoseconds period = std::chrono::nanoseconds(33'333'333);  // 30 frames a second
};

struct SessionOptions {
    // The device service; null means the built-in host with the engine retry profile.
    std::shared_ptr<ServiceClient> service;
    RelayTimings timings;
    std::chrono::nanoseconds share_period = std::chrono::nanoseconds(66'666'667);  // 15 frames a second
    // The share loop lowers JPEG quality, then width, while frames queue on the link; off,
    // every frame is quality 60 and 1280 wide.
    bool adaptive_quality = true;
    // The viewing end acknowledges each screen frame it receives, so the sharing end can
    // tell when frames queue on the way (frame_window.hpp). Off, it acts as an older
    // viewer that sends no receipts.
    bool acknowledge_frames = true;
    std::chrono::milliseconds chunk_wait{10000};  // file send worker: bound on one chunk's send
    // The screen, input and clipboard, from the platform the program picked at start. Without
    // one, sharing, input and the clipboard fail ("share err: no platform: ...") and the rest
    // of the session goes on; the engine without a display gets one that fails so.
    std::shared_ptr<Platform> platform;
    // Each hook, when set, replaces one facility of the platform (tests and benchmarks).
    std::function<std::unique_ptr<ScreenCapture>()> open_capture;
    std::function<std::unique_ptr<InputBackend>()> open_input;
    std::function<std::unique_ptr<Clipboard>(ClipboardChanged)> open_clipboard;

    SessionFeatures features;
    VideoOptions video;
    RelayStages stages;
    // The accepting end records who asked, and reports it in "controlled" (the engine).
    // Off, peer_id only ever names a target this end asked for (the desktop client, whose
    // file sending follows peer_id).
    bool remember_requester = true;
    // The share loop makes the input injector before its first frame, so an end that
    // cannot obey input never shares (the engine). Off, the injector is made at the first
    // input event and a screen without input is still shared.
    bool input_before_sharing = true;
};

}  // namespace tovrel
