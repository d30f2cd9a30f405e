// Settings made before main(), linked into the client program (and the
// benchmark that stands for it) as an object of the executable itself, whose
// constructors run after those of every shared library.
#include <dlfcn.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

__attribute__((constructor)) void lightenTheLibraries()
{
#if defined(__GLIBC__)
    // One allocator arena for every thread: each transfer thread would
    // otherwise keep an arena of its own, whose pages stay with the idle
    // program, and no thread here allocates often enough to contend for the
    // lock.
    mallopt(M_ARENA_MAX, 1);
#endif
    // GnuTLS comes in only with libcurl's RTMP support, which the client
    // never enables (its transfers take http and https, over OpenSSL), yet
    // its constructor builds its ASN.1 trees at load: some 100 KiB held for
    // nothing. Its own count of users drops to none, and it frees them; its
    // destructor then has nothing left to do.
    using Deinit = void (*)();
    if (auto deinit = reinterpret_cast<Deinit>(dlsym(RTLD_DEFAULT, "gnutls_global_deinit")))
        deinit();
}

} // namespace
