#include "core/input_applier.hpp"

#include <cstdio>
#include <utility>

#include "core/input_injector.hpp"
#include "core/stdout_lines.hpp"

namespace tovrel {

InputApplier::InputApplier(std::function<std::unique_ptr<InputBackend>()> open_input)
    : open_input_(std::move(open_input)) {}

InputApplier::~InputApplier() = default;

bool InputApplier::has_injector() const { return current() != nullptr; }

std::shared_ptr<InputInjector> InputApplier::current() const {
    std::lock_guard lock(mu_);
    return injector_;
}

std::shared_ptr<InputInjector> InputApplier::make() const {
    return open_input_ ? std::make_shared<InputInjector>(open_input_()) : std::make_shared<InputInjector>();
}

void InputApplier::renew() {
    auto made = make();
    std::lock_guard lock(mu_);
    injector_ = std::move(made);
}

void InputApplier::apply(const Json& ev) {
    auto injector = current();
    if (!injector) {
        try {
            injector = make();
        } catch (...) {
            return;  // no input facility now; the next event tries again
        }
        std::lock_guard lock(mu_);
        if (injector_)
            injector = injector_;
        else
            injector_ = injector;
    }
    std::lock_guard out(stdout_mutex());  // the injector writes its own "input err:" lines
    injector->apply(ev);
    std::fflush(stdout);
}

void InputApplier::release_all() {
    // Nothing pressed on the viewer's behalf may stay held once the session is over.
    if (const auto injector = current()) {
        std::lock_guard out(stdout_mutex());
        injector->release_all();
        std::fflush(stdout);
    }
}

}  // namespace tovrel
