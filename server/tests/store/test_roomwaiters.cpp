/*
 * Checks how requests waiting for a room's next change are admitted, woken and counted. A request
 * passes wait() the room version it last saw, a client key, a deadline, a callback and, if it has
 * one, an account. An admitted wait ends through a room change, an account change, its deadline or
 * stop(), and its callback then runs once. The tests count these callbacks and compare them with
 * waiting().
 */
#include "store/roomwaiters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace quillo::server;
using namespace std::chrono_literals;

namespace {

using Admission = RoomWaiters::Admission;

// With 60 s the deadline lies far beyond a test's run, so a wake seen there comes from a change or
// from stop().
auto later(std::chrono::steady_clock::duration wait)
{
    return std::chrono::steady_clock::now() + wait;
}

TEST(RoomWaiters, ChangeWakesOnlyItsRoomsWaitersOnce)
{
    RoomWaiters waiters({10, 10});
    std::atomic<int> lobby{0};
    std::atomic<int> other{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(waiters.wait("lobby", waiters.version("lobby"), "a", later(60s), [&] { ++lobby; }),
                  Admission::Waiting);
    ASSERT_EQ(waiters.wait("other", waiters.version("other"), "a", later(60s), [&] { ++other; }), Admission::Waiting);
    waiters.changed({"lobby"});
    // The first change already took the three waiters out; were they still held, this one would
    // bring the count to 6.
    waiters.changed({"lobby"});
    EXPECT_EQ(lobby.load(), 3);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(waiters.waiting(), 1u);
    waiters.stop();
    EXPECT_EQ(other.load(), 1);
    EXPECT_EQ(waiters.wait("other", waiters.version("other"), "a", later(60s), [] {}), Admission::Stopping);
}

// An account removed or given a new password wakes its own waiters, in any
// room, and nobody else's; a woken waiter is gone from every table.
TEST(RoomWaiters, AccountChangeWakesOnlyThatAccountsWaiters)
{
    RoomWaiters waiters({10, 10});
    std::atomic<int> alice{0};
    std::atomic<int> others{0};
    for (const char *room : {"lobby", "other"})
        ASSERT_EQ(waiters.wait(room, waiters.version(room), "a", later(60s), [&] { ++alice; }, "alice"),
                  Admission::Waiting);
    ASSERT_EQ(waiters.wait("lobby", waiters.version("lobby"), "b", later(60s), [&] { ++others; }, "bob"),
              Admission::Waiting);
    // Waits without an account, so accountsChanged() must pass it by; with bob's it makes the 2
    // left below.
    ASSERT_EQ(waiters.wait("lobby", waiters.version("lobby"), "c", later(60s), [&] { ++others; }), Admission::Waiting);
    waiters.accountsChanged({"alice", "nobody"});
    EXPECT_EQ(alice.load(), 2);
    EXPECT_EQ(others.load(), 0);
    EXPECT_EQ(waiters.waiting(), 2u);
    waiters.changed({"lobby", "other"});
    EXPECT_EQ(alice.load(), 2);
    EXPECT_EQ(others.load(), 2);
}

// A change announced between a request's look at its room and its wait
// would otherwise leave the request waiting for the next one.
TEST(RoomWaiters, ChangeBetweenLookAndWaitAnswersAtOnce)
{
    RoomWaiters waiters({10, 10});
    // Read before the change, so the version passed to wait() is already out of date.
    const auto seen = waiters.version("lobby");
    waiters.changed({"lobby"});
    EXPECT_EQ(waiters.wait("lobby", seen, "a", later(60s), [] { FAIL() << "kept a wait for a stale look"; }),
              Admission::Changed);
    EXPECT_EQ(waiters.waiting(), 0u);
}

TEST(RoomWaiters, DeadlinesWakeInTheirOrderAndFreeTheirPlaces)
{
    // Two places in all, one per client: a's second wait fails with a place still free, c's first
    // because a and b hold both.
    RoomWaiters waiters({2, 1});
    std::promise<std::chrono::steady_clock::time_point> shortWoken;
    std::promise<std::chrono::steady_clock::time_point> longWoken;
    const auto start = std::chrono::steady_clock::now();
    // The longer deadline is queued first, so waking in order of arrival would fail. Version 0
    // matches a room that has not changed yet.
    ASSERT_EQ(waiters.wait("lobby", 0, "a", start + 400ms,
                           [&] { longWoken.set_value(std::chrono::steady_clock::now()); }),
              Admission::Waiting);
    EXPECT_EQ(waiters.wait("lobby", 0, "a", start + 100ms, [] {}), Admission::OverBudget) << "one per client";
    ASSERT_EQ(waiters.wait("lobby", 0, "b", start + 100ms,
                           [&] { shortWoken.set_value(std::chrono::steady_clock::now()); }),
              Admission::Waiting);
    EXPECT_EQ(waiters.wait("lobby", 0, "c", start + 100ms, [] {}), Admission::OverBudget) << "two in all";
    const auto shortAt = shortWoken.get_future().get();
    const auto longAt = longWoken.get_future().get();
    EXPECT_GE(shortAt - start, 100ms);
    EXPECT_GE(longAt - start, 400ms);
    EXPECT_LT(shortAt, longAt);
    // Read right after the last callback fired, so a waiter must leave the count before its
    // callback runs.
    EXPECT_EQ(waiters.waiting(), 0u);
    EXPECT_EQ(waiters.wait("lobby", 0, "a", later(60s), [] {}), Admission::Waiting);
}

} // namespace
