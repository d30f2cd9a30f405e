// Settings made before main(), linked into the client program (and the
// benchmark that stands for it) as an object of the executable itself, whose
// constructors run after those of every shared library.
#include <cstdlib> // says which C library this is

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
}

} // namespace

// GnuTLS comes in only with libcurl's RTMP and LDAP support, which the client
// never enables (its transfers take http and https, over OpenSSL), yet its
// constructor builds its ASN.1 trees and reads its settings when it loads,
// whenever that is: some 100 KiB held for nothing. It asks this function,
// which an executable may define in its place, whether to skip that; the
// libraries that would use GnuTLS start it themselves first.
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip()
{
    return 1;
}
