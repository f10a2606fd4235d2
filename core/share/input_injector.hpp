#pragma once
// Applies input events from the viewer to this machine's pointer and keyboard.
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/platform/input_backend.hpp"
#include "core/platform/input_keys.hpp"

namespace tovrel {

class InputInjector {
public:
    // Throws std::invalid_argument on a null backend.
    explicit InputInjector(std::unique_ptr<InputBackend> backend);
    // Releases whatever is still held.
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // One input event ("mm", "md", "mu", "mw", "kd", "ku", "ty"; other kinds do nothing).
    // Never raises: a failure writes one line "input err: <text>" to stdout.
    void apply(const nlohmann::ordered_json& ev);

    // Releases every key and button this injector pressed and has not released, and
    // undoes temporary layout changes, so nothing stays stuck after a session.
    void release_all();

    // What a key name from the viewer presses: nothing for an empty name; one character
    // lower-cased; else the lower-cased name through the key name table; else the named
    // key of that name; else nothing. Throws only for text that is not UTF-8.
    static std::optional<InputKey> key_for(std::string_view name);

private:
    // One event as apply() describes it; raises what the event or the backend gets wrong.
    void inject(const nlohmann::ordered_json& ev);
    // The key down or up, and remembered as held (or no longer) for release_all().
    void press(const InputKey& key);
    void release(const InputKey& key);

    std::mutex mutex_;
    std::unique_ptr<InputBackend> backend_;
    std::vector<InputKey> held_keys_;
    std::vector<MouseButton> held_buttons_;
};

}  // namespace tovrel
