#pragma once

#include "base/logfn.h"

#include <filesystem>

namespace quillo::server {

// The data folder holds the accounts' password hashes and every room's
// lines: only the server's user may read it, whatever the umask.
//
// Creates `folder` (0700) when missing; else makes it 0700 and every file
// in it 0600 (group and other bits taken away, the owner's kept). A folder
// that others could enter is said on `log` with a warning, since whatever
// it held may have been copied; an empty `log` writes to standard error.
// A folder with the sticky bit (one shared with others, such as /tmp) is
// left as it is, with a warning, and only its quillo* files are made
// private. Failing to change a mode is said, not thrown: the server still
// serves. Throws StoreError when the folder cannot be created.
void makeFolderPrivate(const std::filesystem::path &folder, const LogFn &log);

// Creates `file` empty and 0600 when missing, so that SQLite, which gives
// its write-ahead log and shared-memory files the database's mode, never
// makes any of them readable by others. Throws StoreError.
void createPrivateFile(const std::filesystem::path &file);

} // namespace quillo::server
