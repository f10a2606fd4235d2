#pragma once
// The controlled end's side of input: one injector, made from the front end's input
// facility when first needed (or renewed when sharing starts), applying the viewer's
// events and letting go of what they left pressed when the session ends.
#include <functional>
#include <memory>
#include <mutex>

#include "core/json.hpp"
#include "core/platform/input_backend.hpp"

namespace tovrel {

class InputInjector;

class InputApplier {
public:
    // `open_input` makes the input facility; empty means the platform's own.
    explicit InputApplier(std::function<std::unique_ptr<InputBackend>()> open_input = {});
    ~InputApplier();
    InputApplier(const InputApplier&) = delete;
    InputApplier& operator=(const InputApplier&) = delete;

    bool has_injector() const;
    // Makes a new injector in place of any earlier one; raises when the input facility
    // cannot be opened.
    void renew();
    // Applies one input event, making the injector first if there is none; when none can
    // be made the event is dropped and the next one tries again. The injector reports its
    // own failures as "input err:" lines.
    void apply(const Json& ev);
    // Releases whatever the injector holds pressed; the injector itself stays.
    void release_all();

private:
    std::shared_ptr<InputInjector> make() const;
    std::shared_ptr<InputInjector> current() const;

    std::function<std::unique_ptr<InputBackend>()> open_input_;
    mutable std::mutex mu_;
    std::shared_ptr<InputInjector> injector_;
};

}  // namespace tovrel
