/*
 * Gives each parameterised store test an empty location on its backend, a new PostgreSQL database
 * or a temporary folder, and removes the folders afterwards.
 */
#include "storebackends.h"

#include "pgcluster.h"

#include <stdlib.h>

namespace quillo::server::test {

void StoreCase::SetUp()
{
    if (shared()) {
        // GTEST_SKIP returns from SetUp, so no location is made. TearDown still runs and finds no
        // folders.
        if (const auto reason = pgcluster::skipReason())
            GTEST_SKIP() << *reason;
    }
    location = freshLocation();
}

StoreLocation StoreCase::freshLocation()
{
    if (shared())
        return {{}, pgcluster::freshDatabase(), pgcluster::password()};
    std::string pattern = (std::filesystem::temp_directory_path() / "quillo-store-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    // Remembered so that TearDown removes second locations too.
    folders_.emplace_back(pattern);
    return {folders_.back(), {}, {}};
}

void StoreCase::TearDown()
{
    for (const auto &folder : folders_)
        std::filesystem::remove_all(folder);
}

std::string backendName(const ::testing::TestParamInfo<std::string> &info)
{
    return info.param;
}

} // namespace quillo::server::test
