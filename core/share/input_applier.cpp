#include "core/share/input_applier.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "core/base/stdout_lines.hpp"
#include "core/share/input_injector.hpp"
#include "core/share/input_queue.hpp"

namespace tovrel {

InputApplier::InputApplier(std::function<std::unique_ptr<InputBackend>()> open_input)
    : open_input_(std::move(open_input)) {}

InputApplier::~InputApplier() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        waiting_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool InputApplier::has_injector() const { return current() != nullptr; }

std::shared_ptr<InputInjector> InputApplier::current() const {
    std::lock_guard lock(mu_);
    return injector_;
}

std::shared_ptr<InputInjector> InputApplier::make() const {
    if (!open_input_) throw std::runtime_error("no input facility");
    return std::make_shared<InputInjector>(open_input_());
}

void InputApplier::renew() {
    auto made = make();
    std::lock_guard lock(mu_);
    injector_ = std::move(made);
}

void InputApplier::apply(const Json& ev) {
    auto queued = queued_input_event(ev);
    if (!queued) return;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        const bool move = is_pointer_move(*queued);
        if (move && !waiting_.empty() && !waiting_.back().release && is_pointer_move(waiting_.back().event))
            waiting_.back().event = std::move(*queued);  // only the newest position matters
        else if (waiting_.size() < max_waiting)
            waiting_.push_back(Entry{std::move(*queued)});
        else
            return;
    }
    changed_.notify_all();
}

void InputApplier::release_all() {
    {
        std::lock_guard lock(mu_);
        waiting_.clear();
        // Without the thread nothing was applied, so nothing is held.
        if (!thread_.joinable()) return;
        waiting_.push_back(Entry{Json(), true});
    }
    changed_.notify_all();
}

bool InputApplier::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return waiting_.empty() && !busy_; });
}

void InputApplier::run() {
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(mu_);
            changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            entry = std::move(waiting_.front());
            waiting_.pop_front();
            busy_ = true;
        }
        if (entry.release)
            release_now();
        else
            apply_now(entry.event);
        {
            std::lock_guard lock(mu_);
            busy_ = false;
        }
        changed_.notify_all();
    }
}

std::shared_ptr<InputInjector> InputApplier::current_or_made() {
    if (auto injector = current()) return injector;
    std::shared_ptr<InputInjector> made;
    try {
        made = make();
    } catch (...) {
        return nullptr;  // no input facility now; the next event tries again
    }
    std::lock_guard lock(mu_);
    if (!injector_) injector_ = std::move(made);
    return injector_;
}

void InputApplier::apply_now(const Json& ev) {
    const auto injector = current_or_made();
    if (!injector) return;
    std::lock_guard out(stdout_mutex());  // the injector writes its own "input err:" lines
    injector->apply(ev);
    std::fflush(stdout);
}

void InputApplier::release_now() {
    // Nothing pressed on the viewer's behalf may stay held once the session is over.
    if (const auto injector = current()) {
        std::lock_guard out(stdout_mutex());
        injector->release_all();
        std::fflush(stdout);
    }
}

}  // namespace tovrel
