#pragma once

#include <QElapsedTimer>
#include <QObject>

class QWidget;

namespace quillo::ui {

// Centres a window on its screen by its outer frame. When the window is
// first shown Qt knows only its client area, since the window manager frames
// it afterwards; centring the client area alone leaves the framed window too
// high. So the window is centred when shown and once more when its frame
// first appears, if that happens soon after (a window manager may not frame
// at all). Owned by the window.
class CentreWhenFramed : public QObject
{
public:
    explicit CentreWhenFramed(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *window;
    bool shown = false;
    QElapsedTimer sinceShown;
};

} // namespace quillo::ui
