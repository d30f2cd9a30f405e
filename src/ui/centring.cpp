#include "centring.h"

#include "x11frame.h"

#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace quillo::ui {

namespace {

// Window managers frame a new window within a few hundred milliseconds on a
// busy machine; after this the window is left where it is.
constexpr int kGiveUpMs = 5000;
constexpr int kCheckEveryMs = 15;
// A frame that stays centred this long is settled: the window manager is done.
constexpr int kSettledMs = 300;
// A move takes a round trip through the window manager; asking again sooner
// would only pile up requests.
constexpr int kMoveAnswerMs = 250;
constexpr int kMostMoves = 6;
// A window manager that offers to tell a frame's extents in advance answers
// within milliseconds; the window waits no longer than this to appear.
constexpr int kAnswerWaitMs = 100;

// The extents of the last window that was framed: the best guess for the next
// when the window manager does not say in advance.
QMargins lastExtents;

QPoint centredFrameTopLeft(QSize frame, const QRect &area)
{
    return area.topLeft() + QPoint((area.width() - frame.width()) / 2, (area.height() - frame.height()) / 2);
}

// The frame as it stands, with the window manager's extents: from the X
// server when there is one, else from Qt.
std::optional<FrameOnScreen> frameOf(QWindow *handle)
{
    if (auto onX11 = x11Frame(handle))
        return onX11;
    const QMargins margins = handle->frameMargins();
    if (margins.isNull())
        return std::nullopt;
    return FrameOnScreen{handle->frameGeometry(), margins};
}

// Puts the window's client area at `client`. QWidget::move places the frame
// by the extents Qt believes the frame has, which may be stale or none: its
// own belief is taken out again, so only `client` counts.
void moveClientTo(QWidget *window, QPoint client)
{
    window->move(client - (window->geometry().topLeft() - window->pos()));
}

} // namespace

CentreWhenFramed::CentreWhenFramed(QWidget *window) : QObject(window), window(window)
{
    checking.setInterval(kCheckEveryMs);
    connect(&checking, &QTimer::timeout, this, &CentreWhenFramed::check);
    window->installEventFilter(this);
}

bool CentreWhenFramed::eventFilter(QObject *watched, QEvent *event)
{
    // Only the first showing: a window the user moved and then hid and showed
    // again stays where the user put it.
    if (watched == window && event->type() == QEvent::Show && !event->spontaneous()) {
        window->removeEventFilter(this);
        sinceShown.start();
        placeByGuess();
        checking.start();
    }
    return false;
}

// Runs before the window is mapped: the client area goes where it would be if
// the frame had the extents the window manager promises (or those of the last
// window framed), so that the window appears centred and need not move.
void CentreWhenFramed::placeByGuess()
{
    if (const std::optional<QMargins> promised = x11AskFrameExtents(window->windowHandle(), kAnswerWaitMs))
        lastExtents = *promised;
    const QSize frame = window->size().grownBy(lastExtents);
    const QPoint frameTopLeft = centredFrameTopLeft(frame, window->screen()->availableGeometry());
    moveClientTo(window, frameTopLeft + QPoint(lastExtents.left(), lastExtents.top()));
}

void CentreWhenFramed::check()
{
    QWindow *handle = window->windowHandle();
    if (!handle || sinceShown.hasExpired(kGiveUpMs)) {
        stop();
        return;
    }
    if (!handle->isExposed())
        return;
    const std::optional<FrameOnScreen> now = frameOf(handle);
    if (!now)
        return;
    lastExtents = now->extents;
    const QRect area = handle->screen()->availableGeometry();
    const QPoint target = centredFrameTopLeft(now->frame.size(), area);
    if (now->frame.topLeft() == target) {
        if (!sinceCentred.isValid())
            sinceCentred.start();
        else if (sinceCentred.hasExpired(kSettledMs))
            stop();
        return;
    }
    sinceCentred.invalidate();
    // A move asked for a moment ago may still be on its way.
    const QPoint client = target + QPoint(now->extents.left(), now->extents.top());
    if (sinceRequest.isValid() && !sinceRequest.hasExpired(kMoveAnswerMs) && client == requested)
        return;
    if (moves == kMostMoves) {
        stop();
        return;
    }
    ++moves;
    requested = client;
    sinceRequest.start();
    moveClientTo(window, client);
}

void CentreWhenFramed::stop()
{
    checking.stop();
}

} // namespace quillo::ui
