#include "server/app/process_control.hpp"

#include <windows.h>

#include <condition_variable>
#include <mutex>

namespace tovrel {
namespace {

std::mutex mutex;
std::condition_variable asked;
bool stop_asked = false;

// Runs on a thread the console starts. Ctrl+C, Ctrl+Break, closing the console, logoff and
// shutdown all ask for a clean stop.
BOOL WINAPI on_control(DWORD) {
    {
        std::lock_guard lock(mutex);
        stop_asked = true;
    }
    asked.notify_all();
    return TRUE;
}

}  // namespace

void prepare_process() { SetConsoleCtrlHandler(on_control, TRUE); }

ProcessRequest wait_for_request() {
    std::unique_lock lock(mutex);
    asked.wait(lock, [] { return stop_asked; });
    return ProcessRequest::stop;
}

}  // namespace tovrel
