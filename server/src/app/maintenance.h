#pragma once

#include "store/linestore.h"
#include "store/openstore.h"

#include <filesystem>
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

} // namespace quillo::server
