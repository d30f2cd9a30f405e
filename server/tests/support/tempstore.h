#pragma once

#include "store/openstore.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quillo::server::test {

// A store in a data folder of its own, removed afterwards: for the cases
// that are about SQLite or that need any one backend.
class TempStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillo-store-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    [[nodiscard]] std::unique_ptr<ServingStore> open(StoreSettings settings = {}) const
    {
        return openServingStore(StoreLocation{folder, {}, {}}, std::move(settings));
    }

    std::filesystem::path folder;
};

} // namespace quillo::server::test
