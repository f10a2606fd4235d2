#pragma once
// The controlled end's side of input: one injector, made from the front end's input
// facility when first needed (or renewed when sharing starts), applying the viewer's
// events on a thread of its own from a bounded queue, and letting go of what they left
// pressed when the session ends. The network thread only queues and never waits for the
// injector, so no flood of input can hold up the session's other messages or its end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/json.hpp"
#include "core/platform/input_backend.hpp"

namespace tovrel {

class InputInjector;

class InputApplier {
public:
    // Events that may wait; a viewer sends a few at a time, so a full queue means a
    // flood and further events are dropped until it drains.
    static constexpr std::size_t max_waiting = 256;

    // `open_input` makes the input facility (the platform's, in a session).
    explicit InputApplier(std::function<std::unique_ptr<InputBackend>()> open_input);
    // Drops what waits and stops the applying thread; the injector lets go of what it holds.
    ~InputApplier();
    InputApplier(const InputApplier&) = delete;
    InputApplier& operator=(const InputApplier&) = delete;

    bool has_injector() const;
    // Makes a new injector in place of any earlier one; raises when the input facility
    // cannot be opened.
    void renew();
    // Queues one input event (see input_queue.hpp) and returns at once. The applying
    // thread makes the injector first if there is none; when none can be made the event
    // is dropped and the next one tries again. The injector reports its own failures as
    // "input err:" lines.
    void apply(const Json& ev);
    // Drops the events still waiting and, once the event being applied is done, releases
    // whatever the injector holds pressed; the injector itself stays. Returns at once.
    void release_all();
    // Waits until no event waits or is being applied; false when `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    struct Entry {   // NOLINT(bugprone-exception-escape): a default Json is a null; nothing to allocate
        Json event;  // null for the release step
        bool release = false;
    };

    std::shared_ptr<InputInjector> make() const;
    std::shared_ptr<InputInjector> current() const;
    std::shared_ptr<InputInjector> current_or_made();
    void run();
    void apply_now(const Json& ev);
    void release_now();

    std::function<std::unique_ptr<InputBackend>()> open_input_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::shared_ptr<InputInjector> injector_;
    std::deque<Entry> waiting_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // started with the first queued entry
};

}  // namespace tovrel
