#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <stdexcept>

namespace quillo::net {

// The transfer failed: no connection, unknown host, dropped or stalled reply.
class TransferError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The result file could not be created or written. The text names the file
// and the system's reason, so the user can act on it.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TransferLimits {
    std::chrono::milliseconds connect{10'000};
    // A reply that delivers no byte for this long is given up (whole seconds).
    std::chrono::seconds stall{30};
};

inline constexpr const char *kUserAgent = "Vorlane Quillo 1.00 - www.example.com";

// Fetches `url` and saves the body, byte for byte, into `fileName`. Returns
// true once the whole body is in the file; every failure throws
// TransferError or FileError. The file is only created (and truncated) when
// the final reply delivers its first byte, or ends empty, so a failed
// connection leaves the previous file as it was.
bool GetInetFile(const QByteArray &url, const QString &fileName,
                 const TransferLimits &limits = {});

} // namespace quillo::net
