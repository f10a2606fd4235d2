#pragma once
// Clipboard text both ways during a session, for front ends that offer it. Each end greets
// the other when the session starts; text goes only to a peer that greeted (one that does
// not know the kind would keep it like a screen frame). Only changes made during the
// session cross, never what was copied before it. The switch, on by default, stops both
// directions. A received text is applied on a thread of its own; the platform clipboard
// is opened there too, at the first session, and kept so a pasted text stays pasteable.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/json.hpp"
#include "core/platform/clipboard.hpp"

namespace tovrel {

class ClipboardShare {
public:
    using Open = std::function<std::unique_ptr<Clipboard>(ClipboardChanged)>;
    // Seals the message with the session's key and submits it; nothing without a key.
    using Send = std::function<void(const Json& message)>;

    // `open` makes the platform clipboard; when it is empty or fails, sessions go on without one.
    ClipboardShare(Open open, Send send);
    // Stops the applying thread, then closes the clipboard.
    ~ClipboardShare();
    ClipboardShare(const ClipboardShare&) = delete;
    ClipboardShare& operator=(const ClipboardShare&) = delete;

    // Off: nothing is sent and nothing received is applied.
    void set_on(bool on);
    bool on() const;

    // A session is about to begin: from now on the peer's greeting counts. The accepting end
    // calls it before its accept goes out, as the requester greets as soon as it hears it.
    void ready();
    // A session began: ready() unless it was, then greets the peer and has the clipboard
    // opened if it is not yet.
    void begin();
    // The session is over: the peer's greeting is forgotten and a text not applied yet is dropped.
    void end();
    // A sealed "clipboard" object from the peer (network thread); returns at once.
    void take(const Json& message);
    // Waits until no received text waits or is being applied; false when `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    void local_changed(const std::string& text);  // the clipboard's own thread
    void run();
    void open_now();

    Open open_;
    Send send_;

    mutable std::mutex mu_;  // guards the fields below
    std::condition_variable changed_;
    bool on_ = true;
    bool in_session_ = false;
    bool peer_greeted_ = false;
    // The last text that crossed either way: a program that copies the pasted text again
    // (a clipboard manager does) must not send it back.
    std::string last_crossed_;
    std::optional<std::string> to_apply_;  // only the newest waits
    bool applying_ = false;
    bool open_wanted_ = false;
    bool stopping_ = false;

    std::unique_ptr<Clipboard> clipboard_;  // made and used by the applying thread, closed after it ends
    std::thread thread_;                    // started by the first session
};

}  // namespace tovrel
