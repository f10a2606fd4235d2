// Tickets, per-address rate limits, the connect back-off and the PIN guard on a manual
// clock; connection caps and the memory budget.
#include "server/limits/connection_caps.hpp"
#include "server/limits/memory_budget.hpp"
#include "server/limits/rate_limits.hpp"
#include "server/service/ticket_book.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tovrel {
namespace {

using namespace std::chrono_literals;

TEST(TicketBook, TicketsAreSingleUseBoundAndShortLived) {
    ManualClock clock;
    TicketBook book(clock);
    const auto t1 = book.issue("111111111");
    const auto t2 = book.issue("222222222");
    // The ticket is 64 lowercase hex digits and carries no readable trace of the device ID; the
    // book itself maps it back to the ID on redeem.
    EXPECT_TRUE(std::regex_match(t1, std::regex("[0-9a-f]{64}")));
    EXPECT_NE(t1, t2);
    // t2 goes first while t1 stays open, so the later redeem of t1 also shows that using one
    // ticket leaves the others alone.
    EXPECT_EQ(book.redeem(t2), "222222222");
    EXPECT_EQ(book.redeem(t2), std::nullopt);  // used
    EXPECT_EQ(book.redeem("not a ticket"), std::nullopt);
    EXPECT_EQ(book.redeem(""), std::nullopt);

    clock.advance(59s);
    // Issued at 59 s and redeemed at 119 s, so its age is exactly the lifetime: the limit itself
    // already counts as expired.
    const auto t3 = book.issue("333333333");
    EXPECT_EQ(book.redeem(t1), "111111111");  // 59 s old: still good
    clock.advance(60s);
    EXPECT_EQ(book.redeem(t3), std::nullopt);  // 60 s old: expired
}

TEST(TicketBook, ExpiredAndSurplusTicketsAreForgotten) {
    ManualClock clock;
    // Lifetime 60 s, at most three tickets. Those issued at 0 to 4 s leave the ones from 2, 3 and
    // 4 s.
    TicketBook book(clock, 60s, 3);
    std::vector<std::string> tickets;
    for (int i = 0; i < 5; ++i) {
        tickets.push_back(book.issue("111111111"));
        clock.advance(1s);
    }
    EXPECT_EQ(book.size(), 3u);
    EXPECT_EQ(book.redeem(tickets[0]), std::nullopt);  // dropped for newer ones
    EXPECT_EQ(book.redeem(tickets[4]), "111111111");
    book.issue("222222222");
    // The newest ticket was issued at 5 s and is exactly 60 s old at the sweep, so even the
    // youngest must go.
    clock.advance(60s);
    book.sweep();
    EXPECT_EQ(book.size(), 0u);
}

TEST(RateLimiter, AllowsABurstThenRefillsEvenly) {
    ManualClock clock;
    RateLimiter limit(clock, {3, 60s});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.allow("10.0.0.1"));
    EXPECT_FALSE(limit.allow("10.0.0.1"));
    EXPECT_TRUE(limit.allow("10.0.0.2"));  // per key
    // The refusals at 0 s and 19 s must not restart the refill: the next permit still comes at 20
    // s.
    clock.advance(19s);
    EXPECT_FALSE(limit.allow("10.0.0.1"));
    clock.advance(1s);  // one every 20 s
    EXPECT_TRUE(limit.allow("10.0.0.1"));
    EXPECT_FALSE(limit.allow("10.0.0.1"));
    // After an hour both keys have their full burst back, so they are no different from unseen
    // keys and the sweep can drop them without loosening the limit.
    clock.advance(1h);
    limit.sweep();
    EXPECT_EQ(limit.size(), 0u);

    // A count of zero switches the limit off instead of refusing everything.
    RateLimiter unlimited(clock, {0, 60s});
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unlimited.allow("x"));
}

TEST(ConnectBackoff, WaitDoublesAfterFiveFailuresAndResetsOnSuccess) {
    ManualClock clock;
    ConnectBackoff backoff(clock, BackoffRule{});
    const std::string a = "111111111", b = "222222222";
    for (int i = 0; i < 4; ++i) {
        backoff.failed(a, b);
        EXPECT_FALSE(backoff.wait_left(a, b)) << i;
    }
    const std::chrono::seconds expected[] = {10s, 20s, 40s, 80s, 160s};
    for (auto wait : expected) {
        // Each failure comes the moment the last wait ended. The fifth in all starts 10 s and the
        // ninth 160 s; running out a wait does not lower the count.
        backoff.failed(a, b);
        EXPECT_EQ(backoff.wait_left(a, b), std::optional<Clock::duration>(wait));
        // The pair is ordered: a's failures towards b do not hold up b when it asks for a.
        EXPECT_FALSE(backoff.wait_left(b, a));
        clock.advance(wait);
        EXPECT_FALSE(backoff.wait_left(a, b));
    }
    // The clock stands still here, so failures during a running wait count too; doubling on from
    // 160 s would pass an hour within five of them.
    for (int i = 0; i < 20; ++i) backoff.failed(a, b);
    EXPECT_EQ(backoff.wait_left(a, b), std::optional<Clock::duration>(1h));  // capped
    backoff.succeeded(a, b);
    EXPECT_FALSE(backoff.wait_left(a, b));
    // One failure after a success brings no wait. Had only the wait been cleared and the count
    // kept, this would start an hour again.
    backoff.failed(a, b);
    EXPECT_FALSE(backoff.wait_left(a, b));
}

TEST(RateLimiter, SaysWhichRefusalIsTheFirstSoAFloodLogsOnce) {
    ManualClock clock;
    RateLimiter limit(clock, {2, 60s});
    const RateVerdict expected[] = {RateVerdict::allowed, RateVerdict::allowed, RateVerdict::refused_first,
                                    RateVerdict::refused_again, RateVerdict::refused_again};
    for (auto e : expected) EXPECT_EQ(limit.check("a"), e);
    // Half the window gives back one of the two permits. Using it ends the run of refusals, so the
    // next refusal is reported as a first one again.
    clock.advance(30s);
    EXPECT_EQ(limit.check("a"), RateVerdict::allowed);
    EXPECT_EQ(limit.check("a"), RateVerdict::refused_first);
}

TEST(PinGuard, FiveFreeThenTenSecondsDoublingToFourHours) {
    ManualClock clock;
    PinGuard guard(clock, PinGuardRule{});
    const std::string t = "222222222";
    // wrong_pin returns the wait it begins, or nullopt while the guesses are still free.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(guard.wrong_pin(t), std::nullopt) << i;
    EXPECT_FALSE(guard.wait_left(t));
    // From the fifth wrong PIN on, the wait that begins, each guess made the moment the last wait ended.
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 14; ++i) {
        auto w = guard.wrong_pin(t);
        ASSERT_TRUE(w) << i;
        EXPECT_EQ(guard.wait_left(t), w);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*w));
        // Checks both sides of the edge: one second before the end the target is still guarded, at
        // the end it is open.
        clock.advance(*w - 1s);
        EXPECT_TRUE(guard.wait_left(t)) << i;
        clock.advance(1s);
        EXPECT_FALSE(guard.wait_left(t)) << i;
    }
    // Doubling 10240 s would give 20480 s, more than the 14400 s of the cap, so the wait stays at
    // 4 h from there on.
    const std::vector<std::chrono::seconds> expected = {10s,   20s,   40s,   80s,    160s, 320s, 640s,
                                                        1280s, 2560s, 5120s, 10240s, 4h,   4h,   4h};
    EXPECT_EQ(waits, expected);

    guard.clear(t);  // a new PIN or an accepted session
    EXPECT_FALSE(guard.wait_left(t));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(guard.wrong_pin(t), std::nullopt);
    EXPECT_EQ(guard.wrong_pin(t), std::optional<Clock::duration>(10s));
}

TEST(PinGuard, RemembersADayOfQuietAndThenForgets) {
    ManualClock clock;
    PinGuard guard(clock, PinGuardRule{});
    const std::string t = "222222222";
    for (int i = 0; i < 5; ++i) guard.wrong_pin(t);
    // The 10 s wait ended long ago, yet the sweep must keep the count: dropping it with the wait
    // would hand out five free guesses again.
    clock.advance(23h);
    guard.sweep();
    EXPECT_EQ(guard.wrong_pin(t), std::optional<Clock::duration>(20s));  // the count stands
    // At 47 h a full day has passed since the latest wrong PIN, at 23 h, so the entry goes and the
    // next wrong PIN is the first of a new count.
    clock.advance(24h);
    guard.sweep();
    EXPECT_EQ(guard.size(), 0u);
    EXPECT_EQ(guard.wrong_pin(t), std::nullopt);
}

TEST(ConnectionCaps, CountPerGroupAndInAllAndGiveBackOnClose) {
    // Five connections in all, three per group. A refused take returns null and sets v to the cap
    // that was hit.
    ConnectionCaps caps({5, 3});
    ConnectionCaps::Verdict v;
    std::vector<std::unique_ptr<ConnectionSlot>> held;
    // The slot is the claim: destroying it gives the place back, so held keeps the connections
    // open.
    for (int i = 0; i < 3; ++i) held.push_back(caps.take("10.0.0.1", v));
    EXPECT_EQ(caps.take("10.0.0.1", v), nullptr);
    EXPECT_EQ(v, ConnectionCaps::Verdict::address_full);
    held.push_back(caps.take("2001:db8::/64", v));
    held.push_back(caps.take("10.0.0.2", v));
    EXPECT_EQ(v, ConnectionCaps::Verdict::taken);
    // This group holds nothing yet, but 3 + 1 + 1 places are taken, so the total refuses it.
    EXPECT_EQ(caps.take("10.0.0.3", v), nullptr);
    EXPECT_EQ(v, ConnectionCaps::Verdict::total_full);
    held.erase(held.begin());
    EXPECT_EQ(caps.from("10.0.0.1"), 2u);
    EXPECT_NE(caps.take("10.0.0.1", v), nullptr);  // taken and given back at once
    // A total of zero afterwards also shows that the temporary slot above gave its place back.
    held.clear();
    EXPECT_EQ(caps.total(), 0u);
    EXPECT_EQ(caps.from("10.0.0.1"), 0u);

    // Zero means no cap, for the total and for the group alike.
    ConnectionCaps unlimited({0, 0});
    for (int i = 0; i < 1000; ++i) held.push_back(unlimited.take("x", v));
    EXPECT_NE(held.back(), nullptr);
}

// Only counts the calls and frees nothing, like a holder that has been told to go but still has
// its memory until the test closes it.
class Holder : public BudgetAccount {
public:
    void over_budget() override { ++told; }
    int told = 0;
};

TEST(MemoryBudget, TellsTheLargestHoldersUntilTheRestFits) {
    MemoryBudget budget(100);
    Holder a, b, c;
    for (auto* h : {&a, &b, &c}) budget.open(*h);
    budget.set(a, 30);
    budget.set(b, 50);
    budget.set(c, 20);
    // Exactly at the limit is still within it; nobody is told.
    EXPECT_EQ(budget.used(), 100u);
    EXPECT_EQ(a.told + b.told + c.told, 0);
    budget.set(c, 30);  // 110: b, the largest, goes; the others fit
    EXPECT_EQ((std::vector<int>{a.told, b.told, c.told}), (std::vector<int>{0, 1, 0}));
    budget.set(c, 60);  // 140 with b still leaving: a and c hold 90, fit
    EXPECT_EQ((std::vector<int>{a.told, b.told, c.told}), (std::vector<int>{0, 1, 0}));
    budget.set(c, 80);  // a and c hold 110: c goes, and only once
    // c has been told already and is left out of the sum, so its growth neither tells it again nor
    // drags in a, whose 30 fits alone.
    budget.set(c, 81);
    EXPECT_EQ((std::vector<int>{a.told, b.told, c.told}), (std::vector<int>{0, 1, 1}));
    // Closing takes off what the account last set, 50 for b and 81 for c, which leaves a's 30.
    budget.close(b);
    budget.close(c);
    EXPECT_EQ(budget.used(), 30u);
    budget.set(a, 0);
    EXPECT_EQ(budget.used(), 0u);
    budget.close(a);
    EXPECT_LE(MemoryBudget::default_limit(), std::size_t(1) << 30);
    EXPECT_GT(MemoryBudget::default_limit(), 0u);
}

TEST(MemoryBudget, WhatIsReservedForAnotherHolderIsNotTheAccounts) {
    // 40 of the 100 are set aside, so the accounts together may hold 60.
    MemoryBudget budget(100, 40);
    Holder a, b;
    budget.open(a);
    budget.open(b);
    budget.set(a, 35);
    budget.set(b, 25);  // 60: all the accounts may hold
    EXPECT_EQ(a.told + b.told, 0);
    // 61 is one too many. b caused it, but a is told: the choice goes by size, not by who grew
    // last.
    budget.set(b, 26);
    EXPECT_EQ((std::vector<int>{a.told, b.told}), (std::vector<int>{1, 0}));
    // limit() gives the whole limit, with the reserve still in it.
    EXPECT_EQ(budget.limit(), 100u);
    EXPECT_EQ(MemoryBudget(10, 40).limit(), 10u);  // a reserve past the limit leaves the accounts nothing
    budget.close(a);
    budget.close(b);
}

}  // namespace
}  // namespace tovrel
