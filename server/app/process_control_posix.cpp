#include "server/app/process_control.hpp"

#include <csignal>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

namespace tovrel {
namespace {

sigset_t requests() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

std::vector<std::string> process_arguments(int argc, char** argv) {
    if (argc < 1) return {};
    return {argv + 1, argv + argc};
}

void prepare_process() {
    // Every connection is a descriptor; a busy relay needs far more than the usual 1024.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Frames of 100 kB are allocated and freed all the time; without this, glibc hands the
    // top of each thread's heap back to the kernel and faults it in again for the next frame.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    // Blocked in every thread started after this one; taken by sigwait alone.
    const sigset_t signals = requests();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

ProcessRequest wait_for_request() {
    const sigset_t signals = requests();
    int signal = 0;
    if (sigwait(&signals, &signal) == 0 && signal == SIGHUP) return ProcessRequest::reload;
    return ProcessRequest::stop;
}

}  // namespace tovrel
