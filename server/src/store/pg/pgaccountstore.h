#pragma once

#include "store/accountstore.h"
#include "store/pg/pgconn.h"

#include <chrono>

namespace quillo::server {

// Accounts in PostgreSQL, shared by every server on the database. A lost
// connection is made anew at the next call. Creates the tables when missing.
class PgAccountStore final : public AccountStore {
public:
    // Throws StoreUnavailable or StoreError.
    PgAccountStore(PgTarget target, std::chrono::milliseconds callTimeout);

    [[nodiscard]] long long version() override;
    [[nodiscard]] AccountSnapshot snapshot() override;
    [[nodiscard]] bool add(std::string_view name, std::string_view hash) override;
    [[nodiscard]] bool setHash(std::string_view name, std::string_view hash) override;
    [[nodiscard]] bool remove(std::string_view name) override;
    [[nodiscard]] bool setRole(std::string_view name, Role role, std::string_view actor) override;
    [[nodiscard]] bool makePrivate(std::string_view room, std::string_view owner) override;
    void forgetPrivate(std::string_view room) override;
    [[nodiscard]] bool addMember(std::string_view room, std::string_view name, std::string_view actor) override;
    [[nodiscard]] bool removeMember(std::string_view room, std::string_view name, std::string_view actor) override;
    [[nodiscard]] bool setMute(std::string_view name, long long until, std::string_view actor) override;
    void record(const ModerationEntry &entry) override;
    [[nodiscard]] std::vector<ModerationEntry> moderation(std::string_view room) override;

private:
    PGconn *connection();
    PgResult run(const char *sql, const std::vector<PgParam> &params = {});
    bool change(const char *sql, const std::vector<PgParam> &params);
    // In one transaction: runs the first statement; when it changed a row,
    // runs the others, records `entry` when given, and raises the version.
    bool change(std::initializer_list<const char *> statements, const std::vector<PgParam> &params,
                const ModerationEntry *entry);

    const PgTarget target_;
    const std::chrono::milliseconds callTimeout_;
    PgConnection connection_;
};

} // namespace quillo::server
