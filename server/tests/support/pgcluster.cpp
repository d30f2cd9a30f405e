/*
 * Gives tests access to a PostgreSQL cluster described by environment variables: whether it can be
 * used, its password, and new databases on it. Stopping and starting it is left to a shell script,
 * whose failure is thrown.
 */
#include "pgcluster.h"

#include "store/pg/pgconn.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace quillo::server::test::pgcluster {

namespace {

// An unset variable reads as empty, so callers need not tell the two apart.
std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

void runScript(const std::string &command)
{
    // The quotes keep a path with spaces in one piece. Only standard output is dropped, so the
    // script's errors still show.
    const std::string line = "bash '" + std::string(QUILLO_PGCLUSTER_SCRIPT) + "' " + command + " '" +
                             environment("QUILLO_TEST_PGCLUSTER") + "' >/dev/null";
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("failed: " + line);
}

} // namespace

std::optional<std::string> skipReason()
{
    if (const auto reason = environment("QUILLO_TEST_PG_SKIP"); !reason.empty())
        return "PostgreSQL tests skipped: " + reason;
    if (environment("QUILLO_TEST_DATABASE").empty())
        return "PostgreSQL tests skipped: no cluster; run them through ctest, or as "
               "scripts/pgcluster.sh run build/bin/test_server_pg";
    return std::nullopt;
}

std::string freshDatabase()
{
    static int made = 0;
    const std::string name = "test" + std::to_string(++made);
    const std::string clusterUrl = environment("QUILLO_TEST_DATABASE");
    const PgConnection connection = pgConnect({clusterUrl, password()});
    // Clears a database of the same name left by an earlier run, as the counter restarts at 1 in
    // each process. The two statements are sent separately because PostgreSQL refuses either
    // inside a transaction block.
    pgExec(connection.get(), ("DROP DATABASE IF EXISTS " + name).c_str());
    pgExec(connection.get(), ("CREATE DATABASE " + name).c_str());
    // The script's string ends in "/quillo", the database's name.
    return clusterUrl.substr(0, clusterUrl.rfind('/') + 1) + name;
}

std::string password()
{
    std::ifstream file(passwordFile());
    std::string text;
    std::getline(file, text);
    return text;
}

std::string passwordFile()
{
    return environment("QUILLO_TEST_PGPASSWORD_FILE");
}

void stop()
{
    runScript("stop");
}

void start()
{
    runScript("start");
}

} // namespace quillo::server::test::pgcluster
