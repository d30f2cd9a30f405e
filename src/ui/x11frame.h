#pragma once

#include <QMargins>
#include <QRect>

#include <optional>

class QWindow;

namespace quillo::ui {

// The window's frame as the X server has it now: its outer rectangle and the
// extents the window manager added around the client area, in the window's
// device-independent pixels. Asked of the server afresh at each call, since
// Qt reads the extents only when the window is configured, and the window
// manager may publish them after that, leaving Qt's figures stale. Empty
// when the window is not on X11 or not framed (yet, or no window manager).
struct FrameOnScreen {
    QRect frame;
    QMargins extents;
};
[[nodiscard]] std::optional<FrameOnScreen> x11Frame(QWindow *window);

// The extents the window manager will give `window`, asked for before the
// window is mapped (_NET_REQUEST_FRAME_EXTENTS), so that it can appear where
// it belongs instead of moving once framed. Waits at most `waitMs` for the
// answer. Empty when not on X11, or the window manager does not answer.
[[nodiscard]] std::optional<QMargins> x11AskFrameExtents(QWindow *window, int waitMs);

} // namespace quillo::ui
