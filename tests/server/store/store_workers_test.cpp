// The store workers: calls run off the caller's thread, a full queue refuses at once, and
// stopping drops what waits without running it.
#include "server/store/store_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace tovrel {
namespace {

using namespace std::chrono_literals;

// A job that holds its worker until released.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened{open.get_future().share()};
    std::function<void()> job(std::atomic<int>& ran) {
        return [f = opened, &ran] {
            f.wait();
            ++ran;
        };
    }
};

TEST(StoreWorkers, RunJobsOnTheirOwnThreads) {
    StoreWorkers workers(3, 16);
    std::mutex m;
    std::set<std::thread::id> seen;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 12; ++i) {
        auto p = std::make_shared<std::promise<void>>();
        done.push_back(p->get_future());
        ASSERT_TRUE(workers.try_post([&, p] {
            std::this_thread::sleep_for(5ms);
            std::lock_guard lock(m);
            seen.insert(std::this_thread::get_id());
            p->set_value();
        }));
    }
    for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "a job did not run within 10 s";
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
    EXPECT_GE(seen.size(), 2u);
    EXPECT_LE(seen.size(), 3u);
}

TEST(StoreWorkers, AFullQueueRefusesAtOnceButLeavingIsAlwaysQueued) {
    StoreWorkers workers(2, 3);
    Gate gate;
    std::atomic<int> ran{0};
    // Two held by the workers (posted first so that they are taken), three waiting.
    ASSERT_TRUE(workers.try_post(gate.job(ran)));
    ASSERT_TRUE(workers.try_post(gate.job(ran)));
    for (auto until = std::chrono::steady_clock::now() + 10s; workers.waiting() > 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the workers did not take their jobs within 10 s";
        std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(workers.try_post(gate.job(ran))) << i;
    EXPECT_FALSE(workers.try_post(gate.job(ran)));
    workers.post(gate.job(ran));
    EXPECT_EQ(workers.waiting(), 4u);
    gate.open.set_value();
    for (auto until = std::chrono::steady_clock::now() + 10s; ran < 6;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << ran << " of 6 jobs ran within 10 s";
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(workers.try_post([] {}));
}

TEST(StoreWorkers, StoppingFinishesRunningJobsAndDropsTheRest) {
    auto workers = std::make_unique<StoreWorkers>(1, 8);
    Gate gate;
    std::atomic<int> ran{0};
    auto owned = std::make_shared<int>(7);
    ASSERT_TRUE(workers->try_post(gate.job(ran)));
    for (auto until = std::chrono::steady_clock::now() + 10s; workers->waiting() > 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the worker did not take its job within 10 s";
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(workers->try_post([owned, &ran] { ++ran; }));
    // The running job ends only once stop() has emptied the queue: the worker, busy, cannot
    // have taken the waiting job by then.
    std::thread opener([&] {
        for (auto until = std::chrono::steady_clock::now() + 10s;
             workers->waiting() > 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        gate.open.set_value();
    });
    workers->stop();
    opener.join();
    EXPECT_EQ(ran, 1);                // the running one finished, the waiting one never ran
    EXPECT_EQ(owned.use_count(), 1);  // and what it held is given back
    EXPECT_FALSE(workers->try_post([&ran] { ++ran; }));
    workers->post([&ran] { ++ran; });
    workers.reset();
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tovrel
