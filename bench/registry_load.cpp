// Registrations and logins (token checks) per second of the device registry, SQLite beside
// PostgreSQL in the same run, from one thread and from several (as the network threads of
// a server call it). PostgreSQL runs privately on loopback, tuned for tests (fsync off), so
// its figures are those of the protocol and the server's work, not of a disk.
//   bench_registry_load [DEVICES] [THREADS]     defaults: 2000 devices, 4 threads
#include "postgres_instance.hpp"
#include "server/registry/postgres_device_registry.hpp"
#include "server/registry/sqlite_device_registry.hpp"
#include "temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace tovrel;
using Clock = std::chrono::steady_clock;

// Calls per second of `call(i)` for i in [0, total), shared out between `threads` threads.
double per_second(unsigned threads, int total, const std::function<void(int)>& call) {
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = static_cast<int>(t); i < total; i += static_cast<int>(threads)) call(i);
        });
    for (auto& w : workers) w.join();
    return total / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
    double register_one, register_many, verify_one, verify_many;
};

Figures measure(DeviceRegistry& reg, int devices, unsigned threads) {
    std::vector<Registration> made(static_cast<std::size_t>(devices) * 2);
    Figures f{};
    f.register_one = per_second(1, devices, [&](int i) { made[i] = reg.register_device("bench", "linux"); });
    f.register_many = per_second(threads, devices,
                                 [&](int i) { made[devices + i] = reg.register_device("bench", "linux"); });
    const int checks = devices * 2;
    auto check = [&](int i) {
        const auto& r = made[static_cast<std::size_t>(i)];
        if (!reg.verify(r.device_id, r.token)) std::abort();
    };
    f.verify_one = per_second(1, checks, check);
    f.verify_many = per_second(threads, checks, check);
    return f;
}

int run(int argc, char** argv) {
    const int devices = argc > 1 ? std::atoi(argv[1]) : 2000;
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
    if (devices <= 0 || threads == 0) {
        std::fprintf(stderr, "usage: bench_registry_load [DEVICES] [THREADS]\n");
        return 2;
    }

    test::TempDir dir;
    SqliteDeviceRegistry sqlite(dir.path() / "devices.db");
    const Figures s = measure(sqlite, devices, threads);

    if (!test::PostgresInstance::programs()) {
        std::fprintf(stderr, "PostgreSQL's server programs are not installed: SQLite only\n");
        return 1;
    }
    test::PostgresInstance pg;
    PostgresDeviceRegistry::Options options;
    options.connections = threads;  // one per calling thread, as the server sizes it
    PostgresDeviceRegistry postgres(pg.create_database("devices"), options);
    const Figures p = measure(postgres, devices, threads);

    std::printf("device registry, %d devices registered twice over, %d logins checked (calls/s)\n", devices,
                devices * 2);
    std::printf("%-28s %12s %12s\n", "", "SQLite", "PostgreSQL");
    std::printf("%-28s %12.0f %12.0f\n", "register, 1 thread", s.register_one, p.register_one);
    std::printf("register, %u threads%*s %12.0f %12.0f\n", threads, threads < 10 ? 9 : 8, "", s.register_many,
                p.register_many);
    std::printf("%-28s %12.0f %12.0f\n", "login (verify), 1 thread", s.verify_one, p.verify_one);
    std::printf("login (verify), %u threads%*s %12.0f %12.0f\n", threads, threads < 10 ? 3 : 2, "", s.verify_many,
                p.verify_many);
    return 0;
}

}  // namespace

// A failure ends the run with its message, once the destructors have stopped what it started.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_registry_load: %s\n", e.what());
        return 1;
    }
}
