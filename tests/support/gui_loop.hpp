#pragma once
// Window tests need the GUI loop on the main thread: the test body runs on a worker.
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace tovrel::test {

// Runs body on a worker while this thread runs the GUI loop; the main window is destroyed
// when body ends, which must end the loop.
// (Facility and Window are the window layer's; a template so each test keeps its own includes.)
template <class Facility, class Window>
void with_gui_loop(Facility& facility, const std::shared_ptr<Window>& main, const std::function<void()>& body) {
    std::thread worker([&] {
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "uncaught: " << e.what();
        }
        main->destroy();
    });
    facility.run();
    worker.join();
}

}  // namespace tovrel::test
