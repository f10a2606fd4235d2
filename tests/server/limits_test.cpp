// Tickets, per-address rate limits and the connect back-off, on a manual clock.
#include "rate_limits.hpp"
#include "ticket_book.hpp"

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
    EXPECT_TRUE(std::regex_match(t1, std::regex("[0-9a-f]{64}")));
    EXPECT_NE(t1, t2);
    EXPECT_EQ(book.redeem(t2), "222222222");
    EXPECT_EQ(book.redeem(t2), std::nullopt);  // used
    EXPECT_EQ(book.redeem("not a ticket"), std::nullopt);
    EXPECT_EQ(book.redeem(""), std::nullopt);

    clock.advance(59s);
    const auto t3 = book.issue("333333333");
    EXPECT_EQ(book.redeem(t1), "111111111");  // 59 s old: still good
    clock.advance(60s);
    EXPECT_EQ(book.redeem(t3), std::nullopt);  // 60 s old: expired
}

TEST(TicketBook, ExpiredAndSurplusTicketsAreForgotten) {
    ManualClock clock;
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
    clock.advance(19s);
    EXPECT_FALSE(limit.allow("10.0.0.1"));
    clock.advance(1s);  // one every 20 s
    EXPECT_TRUE(limit.allow("10.0.0.1"));
    EXPECT_FALSE(limit.allow("10.0.0.1"));
    clock.advance(1h);
    limit.sweep();
    EXPECT_EQ(limit.size(), 0u);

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
        backoff.failed(a, b);
        EXPECT_EQ(backoff.wait_left(a, b), std::optional<Clock::duration>(wait));
        EXPECT_FALSE(backoff.wait_left(b, a));
        clock.advance(wait);
        EXPECT_FALSE(backoff.wait_left(a, b));
    }
    for (int i = 0; i < 20; ++i) backoff.failed(a, b);
    EXPECT_EQ(backoff.wait_left(a, b), std::optional<Clock::duration>(1h));  // capped
    backoff.succeeded(a, b);
    EXPECT_FALSE(backoff.wait_left(a, b));
    backoff.failed(a, b);
    EXPECT_FALSE(backoff.wait_left(a, b));
}

}  // namespace
}  // namespace tovrel
