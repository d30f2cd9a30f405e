#pragma once

#include "pgcluster.h"
#include "serverprocess.h"
#include "storebackends.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillo::server::test {

// A case over both backends that runs the server's admin commands on its
// store, as an admin at the console would.
class AdminCase : public StoreCase {
protected:
    // The options that name this test's store.
    [[nodiscard]] std::vector<std::string> storeArgs() const
    {
        if (shared())
            return {"--database", location.database};
        return {"--data", location.dataFolder.string()};
    }
    [[nodiscard]] Environment environment() const
    {
        if (shared())
            return {{"PGPASSWORD", pgcluster::password()}};
        return {};
    }
    RunResult admin(std::vector<std::string> args, const std::optional<std::string> &input = std::nullopt) const
    {
        auto all = storeArgs();
        all.insert(all.end(), args.begin(), args.end());
        return runServer(all, environment(), input);
    }
    // A server on this test's store. A PostgreSQL server gets a data folder
    // of its own, which it does not use, so that several may share a store.
    [[nodiscard]] std::unique_ptr<ServerProcess> startServerOnStore(std::vector<std::string> args)
    {
        if (!shared())
            return std::make_unique<ServerProcess>(location.dataFolder, args, environment());
        folders_.push_back(std::make_unique<TempFolder>());
        args.insert(args.begin(), {"--database", location.database});
        return std::make_unique<ServerProcess>(folders_.back()->path(), args, environment());
    }

private:
    std::vector<std::unique_ptr<TempFolder>> folders_;
};

} // namespace quillo::server::test
