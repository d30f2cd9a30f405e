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

} // namespace quillo::ui
