#pragma once

#include "store/linestore.h"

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
// transcript, oldest first, as the database stood when the export began.
// Reads beside a running server. Throws NoSuchRoom or StoreError; an error
// thrown by `write` ends the export.
void exportRoom(const std::filesystem::path &dataFolder, std::string_view room,
                const std::function<void(std::string_view)> &write);

// A consistent copy of the data folder's database in `file`, made beside a
// running server. Throws StoreError.
void backupDatabase(const std::filesystem::path &dataFolder, const std::filesystem::path &file);

} // namespace quillo::server
