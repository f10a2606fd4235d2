#include "core/session/video_inbox.hpp"

namespace tovrel {

bool VideoInbox::put(Bytes plaintext, Clock::time_point now) {
    std::lock_guard lock(mu_);
    const auto v = video::parse(plaintext);
    if (!v) return lose(now);
    const auto& h = v->header;
    if (plaintext.size() > rules_.max_bytes) return lose(now);  // could never wait here
    if (h.key) {
        frames_.clear();
        bytes_ = 0;
        need_key_ = false;
        asked_at_.reset();
    } else if (need_key_) {
        return ask(now);  // nothing to build on: the ask is repeated while none comes
    } else if (!last_number_ || h.number != std::uint32_t(*last_number_ + 1)) {
        return lose(now);
    }
    if (frames_.size() >= rules_.max_frames || bytes_ + plaintext.size() > rules_.max_bytes) return lose(now);
    last_number_ = h.number;
    bytes_ += plaintext.size();
    frames_.push_back(std::move(plaintext));
    return false;
}

std::optional<VideoInbox::Bytes> VideoInbox::take() {
    std::lock_guard lock(mu_);
    if (frames_.empty()) return std::nullopt;
    Bytes f = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= f.size();
    return f;
}

bool VideoInbox::refused(Clock::time_point now) {
    std::lock_guard lock(mu_);
    return lose(now);
}

bool VideoInbox::restart(Clock::time_point now) {
    std::lock_guard lock(mu_);
    asked_at_.reset();
    return lose(now);
}

void VideoInbox::clear() {
    std::lock_guard lock(mu_);
    frames_.clear();
    bytes_ = 0;
    need_key_ = true;
    last_number_.reset();
    asked_at_.reset();
}

std::size_t VideoInbox::waiting() const {
    std::lock_guard lock(mu_);
    return frames_.size();
}

bool VideoInbox::waiting_for_key() const {
    std::lock_guard lock(mu_);
    return need_key_;
}

bool VideoInbox::lose(Clock::time_point now) {
    frames_.clear();
    bytes_ = 0;
    need_key_ = true;
    return ask(now);
}

bool VideoInbox::ask(Clock::time_point now) {
    if (asked_at_ && now - *asked_at_ < rules_.ask_every) return false;
    asked_at_ = now;
    return true;
}

}  // namespace tovrel
