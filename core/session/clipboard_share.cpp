#include "core/session/clipboard_share.hpp"

#include <cstdio>
#include <stdexcept>
#include <exception>
#include <utility>

#include "core/protocol/clipboard_message.hpp"

namespace tovrel {

static_assert(sealed::max_clipboard_bytes == max_clipboard_text_bytes, "the wire and the platform cap agree");

ClipboardShare::ClipboardShare(Open open, Send send) : open_(std::move(open)), send_(std::move(send)) {
    if (!open_)
        open_ = [](const ClipboardChanged&) -> std::unique_ptr<Clipboard> { throw std::runtime_error("no clipboard"); };
}

ClipboardShare::~ClipboardShare() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    clipboard_.reset();  // its thread may be in local_changed, which only needs mu_
}

void ClipboardShare::set_on(bool on) {
    std::lock_guard lock(mu_);
    on_ = on;
    if (!on) to_apply_.reset();
}

bool ClipboardShare::on() const {
    std::lock_guard lock(mu_);
    return on_;
}

void ClipboardShare::ready() {
    {
        std::lock_guard lock(mu_);
        if (stopping_ || in_session_) return;
        in_session_ = true;
        peer_greeted_ = false;
        last_crossed_.clear();
        open_wanted_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

void ClipboardShare::begin() {
    ready();
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
    }
    try {
        send_(sealed::clipboard_greeting());
    } catch (...) {
        // A lost connection is the relay loop's business.
    }
}

void ClipboardShare::end() {
    std::lock_guard lock(mu_);
    in_session_ = false;
    peer_greeted_ = false;
    last_crossed_.clear();
    to_apply_.reset();
}

void ClipboardShare::take(const Json& message) {
    auto received = sealed::read_clipboard_message(message);
    if (!received) return;
    {
        std::lock_guard lock(mu_);
        if (!in_session_) return;
        if (!received->text) {
            peer_greeted_ = true;
            return;
        }
        if (!on_) return;
        last_crossed_ = *received->text;
        to_apply_ = std::move(received->text);
    }
    changed_.notify_all();
}

bool ClipboardShare::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return !applying_ && !open_wanted_ && (!to_apply_ || !clipboard_); });
}

void ClipboardShare::local_changed(const std::string& text) {
    {
        std::lock_guard lock(mu_);
        if (!on_ || !in_session_ || !peer_greeted_ || text == last_crossed_) return;
        last_crossed_ = text;
    }
    const auto message = sealed::clipboard_text_message(text);
    if (!message) return;  // over the cap or not UTF-8: never sent
    try {
        send_(*message);
    } catch (...) {
    }
}

void ClipboardShare::run() {
    for (;;) {
        bool open = false;
        std::optional<std::string> text;
        {
            std::unique_lock lock(mu_);
            changed_.wait(lock,
                          [&] { return stopping_ || (open_wanted_ && !clipboard_) || (to_apply_ && clipboard_); });
            if (stopping_) return;
            open = open_wanted_ && !clipboard_;
            open_wanted_ = false;
            if (!open) text.swap(to_apply_);
            applying_ = true;
        }
        if (open)
            open_now();
        else if (text)
            clipboard_->set_text(std::move(*text));
        {
            std::lock_guard lock(mu_);
            applying_ = false;
        }
        changed_.notify_all();
    }
}

// Without a clipboard the session goes on without it; the next session tries again.
void ClipboardShare::open_now() {
    try {
        auto made = open_([this](const std::string& text) { local_changed(text); });
        std::lock_guard lock(mu_);
        clipboard_ = std::move(made);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "clipboard err: %s\n", e.what());
    }
    changed_.notify_all();
}

}  // namespace tovrel
