#pragma once

#include "http/requestrecord.h"

#include <string>

namespace quillo::server {

enum class RequestEnd { Completed, TimedOut, CutOff };

// The access log's line for a request that ended now:
// "METHOD TARGET STATUS BYTES MICROSus", then " account=NAME" when the
// server has logins, then why it ended early, if it did. The target's pass
// is masked, and bytes from the network that are not plain printable ASCII
// are shown as \xNN, so that a line stays one line of plain text.
[[nodiscard]] std::string accessLogLine(const RequestRecord &record, bool withAccount, RequestEnd end);

} // namespace quillo::server
