/*
 * Stands in for the screen and the input devices behind the capture and input interfaces.
 * FakeCapture builds frames from one pixel buffer filled at construction; FakeInput turns pointer,
 * button, scroll, key and text calls into lines of an InputLog, whose mutex lets a test copy them
 * while another thread adds more.
 */
#pragma once
// A screen and an input facility without a display: a fixed picture, and a log of what
// would have been pressed and moved.
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/capture.hpp"
#include "core/platform/input_backend.hpp"

namespace tovrel::test {

class FakeCapture : public ScreenCapture {
public:
    explicit FakeCapture(Monitor m = {0, 0, 320, 180})
        : monitor_(m), pixels_(static_cast<std::size_t>(m.width) * m.height * 4) {
        // Byte i is i * 7 modulo 256, so the picture is the same in every run: the first pixel is
        // 0, 7, 14, 21, the second 28, 35, 42, 49.
        for (std::size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = static_cast<std::uint8_t>(i * 7);
    }
    Monitor monitor() override { return monitor_; }
    // Rows are packed: 320 pixels give a stride of 1280 bytes. The buffer was sized for the
    // constructor's monitor, so m must not be larger.
    BgrxFrame capture(const Monitor& m) override { return {m.width, m.height, m.width * 4, pixels_.data()}; }
    bool changed_since_capture() override { return true; }

private:
    Monitor monitor_;
    std::vector<std::uint8_t> pixels_;
};

// Shared with the test, which reads the log while the App applies events.
struct InputLog {
    std::mutex mu;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mu);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mu);
        return lines;
    }
};

class FakeInput : public InputBackend {
public:
    explicit FakeInput(std::shared_ptr<InputLog> log) : log_(std::move(log)) {}
    Monitor monitor() override { return {0, 0, 1000, 500}; }
    void move_pointer(int x, int y) override { log_->add("move " + std::to_string(x) + " " + std::to_string(y)); }
    void button(MouseButton b, bool down) override {
        log_->add(std::string(down ? "down " : "up ") + (b == MouseButton::right  ? "right"
                                                         : b == MouseButton::left ? "left"
                                                                                  : "middle"));
    }
    void scroll(int steps) override { log_->add("scroll " + std::to_string(steps)); }
    void key(const InputKey& k, bool down) override {
        // A character is cut to one byte, which keeps ASCII intact: U'a' going down logs "press
        // a".
        std::string name = std::holds_alternative<char32_t>(k)
                               ? std::string(1, static_cast<char>(std::get<char32_t>(k)))
                               : std::string(key_name(std::get<NamedKey>(k)));
        log_->add(std::string(down ? "press " : "release ") + name);
    }
    // Logs only the number of code points: U"abc" gives "type 3".
    void type(std::u32string_view text) override { log_->add("type " + std::to_string(text.size())); }
    void restore_keyboard() override {}

private:
    std::shared_ptr<InputLog> log_;
};

}  // namespace tovrel::test
