#include "server/app/process_control.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cwchar>
#include <stdexcept>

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

std::vector<std::string> process_arguments(int, char**) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) throw std::runtime_error("cannot read the command line");
    std::vector<std::string> out;
    for (int i = 1; i < n; ++i) {
        const int length = static_cast<int>(std::wcslen(wide[i]));
        std::string arg(static_cast<std::size_t>(
                            WideCharToMultiByte(CP_UTF8, 0, wide[i], length, nullptr, 0, nullptr, nullptr)),
                        '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], length, arg.data(), static_cast<int>(arg.size()), nullptr, nullptr);
        out.push_back(std::move(arg));
    }
    LocalFree(wide);
    return out;
}

void prepare_process() { SetConsoleCtrlHandler(on_control, TRUE); }

ProcessRequest wait_for_request() {
    std::unique_lock lock(mutex);
    asked.wait(lock, [] { return stop_asked; });
    return ProcessRequest::stop;
}

}  // namespace tovrel
