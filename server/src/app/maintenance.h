#pragma once

#include "store/accountstore.h"
#include "store/linestore.h"
#include "store/openstore.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <functional>
#include <string_view>

namespace quillo::server {

// The room asked for is not in the database.
class NoSuchRoom : public StoreError {
public:
    using StoreError::StoreError;
};

// Hands `write` every line of `room`, each followed by CR LF as in a
// transcript, oldest first. Throws NoSuchRoom or StoreError; an error
// thrown by `write` ends the export.
void exportRoom(LineStore &store, std::string_view room, const std::function<void(std::string_view)> &write);

// The same from the store at `location`, read beside a running server.
void exportRoom(const StoreLocation &location, std::string_view room,
                const std::function<void(std::string_view)> &write);

// A consistent copy of the database at `location` in `file`, made beside a
// running server. Throws StoreError.
void backupDatabase(const StoreLocation &location, const std::filesystem::path &file);

// Replaces the newest line of `room` equal to `line` by a mark naming the
// console, beside running servers, and records it in the audit trail. The
// line's id, or nullopt when no line matches. Throws NoSuchRoom or StoreError.
std::optional<long long> removeLine(const StoreLocation &location, std::string_view room, std::string_view line,
                                    std::chrono::milliseconds databaseTimeout);

// One audit trail entry as --list-moderation prints it:
// "2026-12-18T14:05:00Z alice remove-member room=ops bob".
[[nodiscard]] std::string moderationLine(const ModerationEntry &entry);

} // namespace quillo::server
