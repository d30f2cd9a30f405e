#include "centring.h"

#include "controls.h"

#include <QEvent>
#include <QWidget>

namespace quillo::ui {

namespace {

// Window managers frame a new window within milliseconds; a frame that comes
// later than this may follow a move by the user, which must stand.
constexpr qint64 kFrameWaitMs = 3000;

bool isFramed(const QWidget *window)
{
    return window->frameGeometry() != window->geometry();
}

} // namespace

CentreWhenFramed::CentreWhenFramed(QWidget *window) : QObject(window), window(window)
{
    window->installEventFilter(this);
}

bool CentreWhenFramed::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != window)
        return false;
    switch (event->type()) {
    case QEvent::Show:
        if (!shown && !event->spontaneous()) {
            shown = true;
            sinceShown.start();
            centreOnScreen(window);
        }
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowActivate:
        if (!shown)
            break;
        if (sinceShown.elapsed() > kFrameWaitMs) {
            window->removeEventFilter(this);
        } else if (isFramed(window)) {
            window->removeEventFilter(this);
            centreOnScreen(window);
        }
        break;
    default:
        break;
    }
    return false;
}

} // namespace quillo::ui
