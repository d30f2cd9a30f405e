#pragma once

#include "pgcluster.h"

#include <gtest/gtest.h>

#include <string>

namespace quillo::server::test {

// A test on a database of its own in the throwaway PostgreSQL cluster;
// skipped, with the reason, where the cluster cannot run.
class PgCase : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto reason = pgcluster::skipReason())
            GTEST_SKIP() << *reason;
        database = pgcluster::freshDatabase();
    }

    std::string database;
};

} // namespace quillo::server::test
