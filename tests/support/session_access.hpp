#pragma once
// Reaches into a Session's handlers and fields for what a well-behaved relay never
// delivers, or delivers only after a whole pairing.
#include <chrono>

#include "core/session/session.hpp"

namespace tovrel {

struct SessionTestAccess {
    static void control(Session& s, const Json& msg) { s.on_control(msg); }
    static void media(Session& s, const Bytes& msg) { s.on_media(msg); }
    static SessionFields& fields(Session& s) { return s.fields_; }
    static void put_frame(Session& s, Bytes frame) { s.frames_.put(std::move(frame)); }
    static FrameWindow& sent_frames(Session& s) { return s.sent_frames_; }
    // What a keyed viewer does at the accepted message: says it takes video (the offer
    // itself needs a relay loop and is dropped without one).
    static void begin_video(Session& s) {
        try {
            s.begin_video();
        } catch (const std::exception&) {
        }
    }
    // Input is applied on a thread of its own: waits until what was queued is applied.
    static bool input_idle(Session& s, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return s.input_.wait_idle(limit);
    }
};

}  // namespace tovrel
