#pragma once

#include <optional>
#include <string>

namespace quillo::server::test {

// The throwaway PostgreSQL cluster that scripts/pgcluster.sh run started
// around this test program (see server/tests/CMakeLists.txt).
namespace pgcluster {

// Why PostgreSQL tests cannot run here, or nullopt when they can.
[[nodiscard]] std::optional<std::string> skipReason();
// A new, empty database on the cluster: its connection string, without password.
[[nodiscard]] std::string freshDatabase();
[[nodiscard]] std::string password();
[[nodiscard]] std::string passwordFile();
// Stops the cluster (a fast shutdown, as an operator's restart) and starts it again.
void stop();
void start();

} // namespace pgcluster

} // namespace quillo::server::test
