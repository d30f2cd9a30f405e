#pragma once

#include "store/openstore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillo::server::test {

// Every backend the store runs on. The store's cases run once per entry;
// PostgreSQL's are skipped, with the reason, where its server programs are
// missing (see scripts/pgcluster.sh run).
inline const std::vector<std::string> kBackends = {"sqlite", "postgresql"};

// A fresh, empty store location of the test's backend, removed afterwards.
class StoreCase : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] bool shared() const { return GetParam() == "postgresql"; }
    [[nodiscard]] std::unique_ptr<ServingStore> open(StoreSettings settings = {}) const
    {
        return openServingStore(location, std::move(settings));
    }
    // A second empty location of the same backend.
    [[nodiscard]] StoreLocation freshLocation();

    StoreLocation location;

private:
    std::vector<std::filesystem::path> folders_;
};

// "sqlite", "postgresql" as test names.
std::string backendName(const ::testing::TestParamInfo<std::string> &info);

} // namespace quillo::server::test
