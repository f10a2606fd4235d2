/*
 * Tracks the bytes each open account holds and their sum. set() updates both with atomics and
 * takes the lock only when growth passes the accounts' limit; enforce() then tells the largest
 * holders to go, and close() returns their bytes.
 */
#include "server/limits/memory_budget.hpp"

#include <algorithm>
#include <unistd.h>

namespace tovrel {

void MemoryBudget::open(BudgetAccount& a) {
    std::lock_guard lock(mutex_);
    accounts_.insert(&a);
}

void MemoryBudget::close(BudgetAccount& a) {
    std::lock_guard lock(mutex_);
    accounts_.erase(&a);
    used_ -= a.held_.exchange(0);
}

void MemoryBudget::set(BudgetAccount& a, std::size_t bytes) {
    const std::size_t before = a.held_.exchange(bytes);
    if (bytes >= before) {
        if (used_ += bytes - before; used_.load() > accounts_limit_) enforce();
    } else {
        used_ -= before - bytes;
    }
}

void MemoryBudget::enforce() {
    std::lock_guard lock(mutex_);
    // Accounts already told are on their way out; only the rest must fit.
    std::size_t leaving = 0;
    for (auto* a : accounts_)
        if (a->told_) leaving += a->held();
    // With a limit of 100 and holders of 60, 50 and an already told 30, 140 exceeds 130, so the 60
    // is told; 140 is then within 190.
    while (used_.load() > accounts_limit_ + leaving) {
        BudgetAccount* largest = nullptr;
        for (auto* a : accounts_)
            if (!a->told_ && (!largest || a->held() > largest->held())) largest = a;
        // Telling an account that holds nothing would free nothing.
        if (!largest || largest->held() == 0) return;
        largest->told_ = true;
        leaving += largest->held();
        largest->over_budget();
    }
}

std::size_t MemoryBudget::default_limit() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const std::size_t gib = std::size_t(1) << 30;
    if (pages <= 0 || page <= 0) return gib;
    return std::min(gib, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 4);
}

}  // namespace tovrel
