#pragma once

// The transfer (transfer.h) and libcurl, with the TLS, compression, name and
// login libraries that libcurl brings, are a shared library of their own,
// libquillo_transfer.so. The client program does not link it: loading and
// relocating those thirty-odd libraries was most of its start-up, so it
// loads the module on its first transfer, on that transfer's thread, once
// the window is up. The tests and benchmarks that call the transfer link the
// same file as an ordinary library.

#include "net/transfer.h"

#include <cstddef>

namespace quillo::net {

inline constexpr const char *kTransferModuleFile = "libquillo_transfer.so";
// The name of the module's one exported function, quillo_transfer_module().
inline constexpr const char *kTransferModuleEntry = "quillo_transfer_module";

// What the module offers, as one table that its one exported function
// returns. The first fields tell a module of another build (a package
// upgraded under a running program) from this one's, before anything is
// handed across with a layout that may have changed; they stay first.
struct TransferModule {
    const char *version;
    std::size_t tableSize;
    std::size_t optionsSize;
    std::size_t replySize;
    ReplyInfo (*fetchToFile)(const QByteArray &url, const QString &fileName, const FetchOptions &options);
};

// This build's table, as the module fills it and the program expects it.
[[nodiscard]] constexpr TransferModule transferModuleOfThisBuild(
    ReplyInfo (*fetch)(const QByteArray &, const QString &, const FetchOptions &) = nullptr)
{
    return {QUILLO_VERSION, sizeof(TransferModule), sizeof(FetchOptions), sizeof(ReplyInfo), fetch};
}

// fetchToFile() through the module, loaded first when it is not yet. The
// module is looked for only beside the running program, then in
// ../lib/quillo/ from its folder (an installed package): never through a
// search path or the current folder. A module that is missing or will not
// load fails this transfer with a TransferError that says so; the next
// transfer looks again.
ReplyInfo fetchThroughModule(const QByteArray &url, const QString &fileName, const FetchOptions &options = {});

} // namespace quillo::net

extern "C" const quillo::net::TransferModule *quillo_transfer_module();
