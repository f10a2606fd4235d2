// The session's selection: what another program copies is read through a pipe the
// compositor fills; what we offer is written into a pipe when a program pastes. Both run on
// the clipboard's own thread, bounded in size and time, so the compositor's signals (on the
// session's thread) only queue work.
#include "core/platform/linux/wayland/clipboard_wayland.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/platform/common/utf8_check.hpp"

namespace tovrel::wayland {
namespace {

constexpr int pipe_limit_ms = 2000;
// Transfers that may wait; programs ask a few at a time, a flood drops the rest.
constexpr std::size_t max_waiting = 16;

// Reads up to the cap (plus one byte, to tell a larger text) within the time limit.
std::optional<std::string> read_all(int fd) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pipe_limit_ms);
    char chunk[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                                std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > max_clipboard_text_bytes) return std::nullopt;
    }
}

bool write_all(int fd, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pipe_limit_ms);
    for (std::size_t done = 0; done < text.size();) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                                std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class WaylandClipboard final : public Clipboard {
public:
    WaylandClipboard(std::shared_ptr<DesktopSession> session, ClipboardChanged on_change)
        : session_(std::move(session)), on_change_(std::move(on_change)) {
        thread_ = std::thread([this] { run(); });
        try {
            session_->enable_clipboard({[this](const std::string& mime) {
                                            queue({Job::read, 0, mime});
                                        },
                                        [this](std::uint32_t serial) {
                                            queue({Job::write, serial, {}});
                                        }});
        } catch (...) {
            stop();
            throw;
        }
    }
    ~WaylandClipboard() override {
        try {
            session_->disable_clipboard();
        } catch (const std::runtime_error&) {
            // The session has ended: nothing to undo.
        }
        stop();
    }
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    void set_text(std::string text) override {
        if (text.size() > max_clipboard_text_bytes || !is_utf8(text)) return;
        {
            std::lock_guard lock(mu_);
            offered_ = std::move(text);
        }
        queue({Job::offer, 0, {}});
    }

private:
    struct Job {
        enum Kind { read, write, offer } kind;
        std::uint32_t serial;
        std::string mime;  // what to read
    };

    void queue(Job job) {
        {
            std::lock_guard lock(mu_);
            if (waiting_.size() >= max_waiting) return;
            waiting_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    void run() {
        for (;;) {
            Job job{};
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                if (stopping_) return;
                job = waiting_.front();
                waiting_.pop_front();
            }
            try {
                handle(job);
            } catch (const std::runtime_error&) {
                // One transfer failed (the session ended, the program went); the next may work.
            }
        }
    }

    void handle(const Job& job) {
        if (job.kind == Job::offer) {
            session_->offer_text();
        } else if (job.kind == Job::write) {
            std::string text;
            {
                std::lock_guard lock(mu_);
                text = offered_;
            }
            const int fd = session_->selection_write(job.serial);
            const bool ok = write_all(fd, text);
            close(fd);
            session_->selection_write_done(job.serial, ok);
        } else {
            const int fd = session_->selection_read(job.mime);
            const auto text = read_all(fd);
            close(fd);
            if (text && is_utf8(*text) && on_change_) on_change_(*text);
        }
    }

    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    std::shared_ptr<DesktopSession> session_;
    ClipboardChanged on_change_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Job> waiting_;
    std::string offered_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Clipboard> open_clipboard(std::shared_ptr<DesktopSession> session, ClipboardChanged on_change) {
    if (!session->clipboard_available()) throw std::runtime_error("the compositor offers no clipboard");
    return std::make_unique<WaylandClipboard>(std::move(session), std::move(on_change));
}

}  // namespace tovrel::wayland
