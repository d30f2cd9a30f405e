#pragma once

#include <functional>
#include <string_view>

namespace quillo::server {

// Where a part of the server tells the operator what happened (a lost
// database, a migration): one line per call, without a final newline. The
// server hands every part the log writer's; tests hand a collector or nothing.
using LogFn = std::function<void(std::string_view line)>;

} // namespace quillo::server
