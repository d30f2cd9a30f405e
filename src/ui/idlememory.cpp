#include "idlememory.h"

#include "net/chatsession.h"

#include <QPixmapCache>
#include <QThreadPool>

#include <fontconfig/fontconfig.h>

#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace quillo::ui {
namespace {

// Time enough for the window to repaint what a request brought: the repaint
// is the next thing the event loop does, and frees as much as it takes.
constexpr int kSettleMs = 250;

// A transfer allocates and frees about a megabyte (libcurl's and OpenSSL's
// state, the reply's buffers), and showing what it brought more, which the
// allocator would keep as the idle program's own memory until the next
// request.
void releaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// The window's thread went deep once (the fonts' set-up, the layout and the
// painting of text) and would keep those stack pages for good: the part
// below where it runs now goes back to the system, and comes back zeroed
// when a call goes that deep again.
void releaseUnusedStack()
{
#if defined(__GLIBC__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return;
    void *lowest = nullptr;
    size_t size = 0;
    const int found = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    if (found != 0)
        return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // The calls below this frame, madvise's among them, stay clear of what
    // is given back.
    constexpr std::uintptr_t kMargin = 16 * 1024;
    const char here = 0;
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(lowest) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(&here) - kMargin) & ~(page - 1);
    // Below the lowest page in use lie pages never mapped; madvise passes
    // over them.
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
#endif
}

} // namespace

IdleMemory::IdleMemory(QObject *parent, net::ChatSession *session) : QObject(parent)
{
    setObjectName(QStringLiteral("IdleMemory"));
    settled.setSingleShot(true);
    settled.setInterval(kSettleMs);
    connect(&settled, &QTimer::timeout, this, &IdleMemory::release);
    connect(session, &net::ChatSession::busyChanged, this, [this](bool busy) {
        if (!busy)
            settle();
    });
    // A held request's reply comes with no busy time of its own.
    connect(session, &net::ChatSession::transcriptChanged, this, &IdleMemory::settle);
}

void IdleMemory::settle()
{
    settled.start();
}

void IdleMemory::release()
{
    // The raster painter splits a large fill among the global pool's
    // threads, which Qt keeps for 30 s after their last task, each with its
    // stack and event dispatcher; the window repaints seconds apart, and a
    // new thread costs microseconds. Threads still at work (a search of the
    // Find dialog) stay, and so do all of them then.
    QThreadPool::globalInstance()->waitForDone(0);
    // The style's drawings of frames and button faces, each made again in
    // microseconds when next painted.
    QPixmapCache::clear();
    // fontconfig's rules, the parsed files of /etc/fonts (some 300 KiB), only
    // serve to choose a font, and the window has chosen its own: the next
    // choice (a dialog's, a fallback for a glyph the font lacks) reads them
    // again, in some 15 ms. Patterns that Qt keeps hold their own references.
    FcConfigSetCurrent(nullptr);
    releaseFreedMemory();
    releaseUnusedStack();
    emit released();
}

} // namespace quillo::ui
