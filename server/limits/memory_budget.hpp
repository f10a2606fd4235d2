#pragma once
// One limit on the bytes that all connections hold in their send queues and read buffers
// together, so that no mix of slow readers and fast senders can grow the server without
// bound. Past the limit, the account holding the most (the device furthest behind) is
// told to go; its connection closing gives its bytes back.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_set>

namespace tovrel {

class MemoryBudget;

// What one connection holds. over_budget() is called under the budget's lock from any
// thread: it must only post work (a close) and never call back into the budget.
class BudgetAccount {
public:
    virtual ~BudgetAccount() = default;
    virtual void over_budget() = 0;
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }

private:
    friend class MemoryBudget;
    std::atomic<std::size_t> held_{0};
    bool told_ = false;  // under the budget's lock
};

// Safe to use from several threads.
class MemoryBudget {
public:
    // Of `limit`, `reserved` is held back for a holder with a bound of its own (a cluster
    // node's queue for other nodes); the accounts share the rest.
    explicit MemoryBudget(std::size_t limit, std::size_t reserved = 0)
        : limit_(limit), accounts_limit_(limit - std::min(reserved, limit)) {}

    void open(BudgetAccount& a);
    // Gives back what `a` holds; it is not told anything any more.
    void close(BudgetAccount& a);
    // `a` holds `bytes` now. Over the limit, the largest holders not yet told are told to
    // go until what the others hold fits.
    void set(BudgetAccount& a, std::size_t bytes);

    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

    // 1 GiB, or a quarter of the machine's memory when that is less.
    static std::size_t default_limit();

private:
    void enforce();

    const std::size_t limit_;
    const std::size_t accounts_limit_;
    std::atomic<std::size_t> used_{0};
    std::mutex mutex_;
    std::unordered_set<BudgetAccount*> accounts_;
};

}  // namespace tovrel
