#include "net/tlssessions.h"

#include <memory>
#include <mutex>

namespace quillo::net {
namespace {

using ShareHandle = std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)>;

// The windows transfer on one thread, but tests and benchmarks may not.
std::mutex &shareMutex()
{
    static std::mutex mutex;
    return mutex;
}

void lock(CURL *, curl_lock_data, curl_lock_access, void *)
{
    shareMutex().lock();
}

void unlock(CURL *, curl_lock_data, void *)
{
    shareMutex().unlock();
}

CURLSH *sessionShare()
{
    static const ShareHandle share = [] {
        // The mutex is made first so that it outlives the share, whose
        // cleanup at exit still locks it.
        shareMutex();
        ShareHandle handle(curl_share_init(), &curl_share_cleanup);
        if (handle) {
            curl_share_setopt(handle.get(), CURLSHOPT_LOCKFUNC, &lock);
            curl_share_setopt(handle.get(), CURLSHOPT_UNLOCKFUNC, &unlock);
            curl_share_setopt(handle.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        return handle;
    }();
    return share.get();
}

} // namespace

void shareTlsSessions(CURL *handle)
{
    // Without a share every transfer does a full handshake: slower, still safe.
    if (CURLSH *share = sessionShare())
        curl_easy_setopt(handle, CURLOPT_SHARE, share);
}

} // namespace quillo::net
