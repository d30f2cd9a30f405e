#include "net/transfermodule.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillo::net {
namespace {

using Entry = const TransferModule *(*)();

[[noreturn]] void fail(std::string reason)
{
    Failure failure;
    failure.detail = std::move(reason);
    throw TransferError(failure);
}

// The folder of the running program, as the kernel links it: a fixed place,
// not the current folder. Empty when it cannot be read.
std::string programFolder()
{
    std::string path(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || size_t(length) >= path.size())
        return {};
    path.resize(size_t(length));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Where the module may be, in order: beside the program (a build folder),
// then ../lib/quillo/ from it (an installed package).
std::vector<std::string> placesFor(const std::string &folder)
{
    const std::string file = std::string("/") + kTransferModuleFile;
    const size_t slash = folder.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    return {folder + file, parent + "/lib/quillo" + file};
}

bool sameBuild(const TransferModule &module)
{
    const TransferModule ours = transferModuleOfThisBuild();
    return module.version && std::strcmp(module.version, ours.version) == 0 && module.tableSize == ours.tableSize
           && module.optionsSize == ours.optionsSize && module.replySize == ours.replySize && module.fetchToFile;
}

class Loader {
public:
    const TransferModule &module()
    {
        if (const TransferModule *loaded = module_.load(std::memory_order_acquire))
            return *loaded;
        const std::lock_guard lock(mutex);
        if (!module_.load(std::memory_order_relaxed))
            module_.store(&load(), std::memory_order_release);
        return *module_.load(std::memory_order_relaxed);
    }

private:
    const TransferModule &load()
    {
        if (unusable)
            fail(*unusable);
        // A program that links the module (a test, a benchmark) uses that
        // copy: this looks only at what is loaded already, never for a file.
        if (auto entry = reinterpret_cast<Entry>(dlsym(RTLD_DEFAULT, kTransferModuleEntry)))
            return checked(entry(), "linked into the program");
        const std::string folder = programFolder();
        if (folder.empty())
            fail(std::string("The transfer module cannot be loaded: the program's folder is unknown"));
        const std::vector<std::string> places = placesFor(folder);
        for (const std::string &path : places) {
            struct stat status {};
            if (stat(path.c_str(), &status) == 0)
                return open(path);
        }
        fail("The transfer module is missing: Quillo looks for it at " + places[0] + " and " + places[1]
             + "; reinstall Quillo");
    }

    const TransferModule &open(const std::string &path)
    {
        // GnuTLS comes in with libcurl's RTMP support, which the transfers
        // never use, and builds its ASN.1 trees at load, some 100 KiB held
        // for nothing. A program that loaded it at start has released it
        // already (lean.cpp); here it is loaded now, and released once.
        const bool gnutlsLoadedBefore = dlsym(RTLD_DEFAULT, "gnutls_global_deinit") != nullptr;
        // Every symbol is bound now, so that a module that does not fit
        // fails here rather than in the middle of a transfer; its libraries
        // stay its own.
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = dlerror();
            fail("The transfer module " + path + " cannot be loaded: " + (why ? why : "unknown error"));
        }
        // Loaded, the module stays, even when it does not fit: its libraries
        // may have left exit handlers (OpenSSL does) that an unload would
        // leave pointing nowhere. Nor is it loaded a second time.
        if (!gnutlsLoadedBefore) {
            using Deinit = void (*)();
            if (auto deinit = reinterpret_cast<Deinit>(dlsym(handle, "gnutls_global_deinit")))
                deinit();
        }
        auto entry = reinterpret_cast<Entry>(dlsym(handle, kTransferModuleEntry));
        if (!entry) {
            unusable = "The file " + path + " is not a Quillo transfer module; reinstall Quillo";
            fail(*unusable);
        }
        return checked(entry(), path);
    }

    const TransferModule &checked(const TransferModule *module, const std::string &where)
    {
        if (module && sameBuild(*module))
            return *module;
        unusable = "The transfer module " + where + " belongs to another version of Quillo than the program ("
                   + QUILLO_VERSION + "); start Quillo again, or reinstall it";
        fail(*unusable);
    }

    std::mutex mutex;
    std::atomic<const TransferModule *> module_{nullptr};
    // Why a module that loaded cannot serve: it is not tried again.
    std::optional<std::string> unusable;
};

Loader &loader()
{
    static Loader instance;
    return instance;
}

} // namespace

ReplyInfo fetchThroughModule(const QByteArray &url, const QString &fileName, const FetchOptions &options)
{
    return loader().module().fetchToFile(url, fileName, options);
}

} // namespace quillo::net
