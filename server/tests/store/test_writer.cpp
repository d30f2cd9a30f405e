/*
 * Drives the store's writer from outside: says go in through submit(), and callbacks collect the
 * outcomes for the checks. The first case queues says for a known and an unknown room, stops the
 * writer, then compares outcomes and transcript with what was queued. The second makes inserts
 * fail in the database itself and checks both the answers and how often the failure is reported.
 * In both, the writer lives in an inner block, so it is gone before the results are read.
 */
#include "tempstore.h"

#include "store/writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quillo::server;
using namespace quillo::server::test;

namespace {

using WriterCase = TempStore;

TEST_F(WriterCase, WriterReportsEachOutcomeAndStopsTakingSays)
{
    const auto opened = open();
    ChatStore &store = opened->chat();
    // The mutex and the outcomes are declared ahead of the writer because its callbacks hold
    // references to them.
    std::mutex mutex;
    std::vector<std::pair<std::string, WriteOutcome>> outcomes;
    {
        Writer writer(store);
        for (int i = 0; i < 300; ++i) {
            // Picks 99, 199 and 299 for the room that does not exist, so 3 says fail among 297
            // that must still be stored.
            const std::string room = i % 100 == 99 ? "nowhere" : "lobby";
            ASSERT_TRUE(writer.submit({room, std::to_string(i)}, [&, i](WriteOutcome outcome) {
                std::lock_guard lock(mutex);
                outcomes.emplace_back(std::to_string(i), outcome);
            }));
        }
        writer.stop();
        EXPECT_FALSE(writer.submit({"lobby", "late"}, [](WriteOutcome) { FAIL() << "a refused say was answered"; }));
    }
    ASSERT_EQ(outcomes.size(), 300u);
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(outcomes[i].first, std::to_string(i)); // told in the order queued
        EXPECT_EQ(outcomes[i].second, i % 100 == 99 ? WriteOutcome::UnknownRoom : WriteOutcome::Stored);
        if (i % 100 != 99)
            expected += std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(store.transcript("lobby")->text(), expected);
}

// A commit that fails must be answered 500 and logged with the database's
// reason, but not once per say while the database stays broken.
TEST_F(WriterCase, FailedCommitsAreReportedWithTheReasonAtMostOncePerInterval)
{
    const auto opened = open();
    ChatStore &store = opened->chat();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "quillo.db").c_str(), &db), SQLITE_OK);
    // The trigger is part of the database file, so it also hits inserts made through the store's
    // own connection.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER broken BEFORE INSERT ON lines BEGIN SELECT RAISE(ABORT, 'disk on fire'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::mutex mutex;
    std::vector<std::string> reports;
    std::vector<WriteOutcome> outcomes;
    {
        Writer writer(
            store,
            [&](std::string_view report) {
                std::lock_guard lock(mutex);
                reports.emplace_back(report);
            },
            std::chrono::milliseconds(200));
        // Each say waits for its answer, so each is a batch of its own.
        const auto sayAndWait = [&] {
            std::promise<WriteOutcome> told;
            writer.submit({"lobby", "x"}, [&](WriteOutcome outcome) { told.set_value(outcome); });
            // Blocking here also keeps `told` alive until the callback has set it.
            outcomes.push_back(told.get_future().get());
        };
        for (int i = 0; i < 20; ++i)
            sayAndWait();
        // Outlasts the 200 ms interval, so the next failure is reported again, with the count of
        // those held back.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        sayAndWait();
    }
    sqlite3_close(db);
    EXPECT_EQ(outcomes, std::vector<WriteOutcome>(21, WriteOutcome::Failed));
    ASSERT_GE(reports.size(), 2u);
    ASSERT_LE(reports.size(), 3u); // the 20 quick ones may straddle one interval
    EXPECT_NE(reports[0].find("1 said line not stored"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("disk on fire"), std::string::npos) << reports[0];
    EXPECT_NE(reports.back().find("more failed commits since the last report"), std::string::npos) << reports.back();
    EXPECT_EQ(store.transcript("lobby")->text(), "");
}

} // namespace
