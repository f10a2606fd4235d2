// tovrel-server: runs until SIGINT or SIGTERM; SIGHUP reloads the certificate.
#include "server/app/server.hpp"
#include "server/app/server_options.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

namespace {

// Every connection is a descriptor; a busy relay needs far more than the usual 1024.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Frames of 100 kB are allocated and freed all the time; without this, glibc hands the
// top of each thread's heap back to the kernel and faults it in again for the next frame.
void keep_freed_memory() {
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
    tovrel::ServerOptions options;
    try {
        options = tovrel::parse_server_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrel-server: %s\n\n%s", e.what(), tovrel::server_usage().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(tovrel::server_usage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(tovrel::server_version().c_str(), stdout);
        return 0;
    }
    raise_open_file_limit();
    keep_freed_memory();

    // Signals are taken by sigwait below, never by a network thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        tovrel::Server server(std::move(options.config));
        server.start();
        for (int signal = 0; sigwait(&signals, &signal) == 0 && signal == SIGHUP;) server.reload_certificate();
        server.stop();
        server.wait();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrel-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
