#include "inputhold.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

#include <utility>

namespace quillo::ui {
namespace {

enum class Kind { Other, Held, Dropped };

Kind kindOf(const QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::Close:
        return Kind::Held;
    // Only where the pointer ends up matters, and the next move tells it.
    case QEvent::MouseMove:
        return Kind::Dropped;
    default:
        return Kind::Other;
    }
}

} // namespace

InputHold::InputHold(QWidget *mainWindow) : QObject(mainWindow), mainWindow(mainWindow) {}

InputHold::~InputHold()
{
    if (holding)
        QCoreApplication::instance()->removeEventFilter(this);
}

void InputHold::hold()
{
    if (holding)
        return;
    holding = true;
    QCoreApplication::instance()->installEventFilter(this);
}

void InputHold::release()
{
    if (!holding)
        return;
    holding = false;
    QCoreApplication::instance()->removeEventFilter(this);
    // Posted, not sent: the handler that waited goes on first, as it would
    // have before the program looked at its queue again.
    for (Held &event : std::exchange(held, {}))
        if (event.receiver)
            QCoreApplication::postEvent(event.receiver, event.event.release());
}

bool InputHold::eventFilter(QObject *watched, QEvent *event)
{
    const Kind kind = kindOf(event);
    if (kind == Kind::Other || !(watched->isWidgetType() || watched->isWindowType()))
        return false;
    if (answering) {
        const auto *widget = qobject_cast<QWidget *>(watched);
        if ((widget && widget->window() == answering) || watched == answering->windowHandle())
            return false;
    }
    if (event->type() == QEvent::Close) {
        // The main window's close is let through, whether it comes to the
        // widget or to its window.
        const auto *window = qobject_cast<QWindow *>(watched);
        if (watched == mainWindow || (window && mainWindow && window == mainWindow->windowHandle()))
            return false;
        // Only a top-level window closes; a close sent to a child is its own business.
        if (watched->isWidgetType() && !static_cast<QWidget *>(watched)->isWindow())
            return false;
    }
    if (kind == Kind::Held)
        held.push_back({watched, std::unique_ptr<QEvent>(event->clone())});
    return true;
}

} // namespace quillo::ui
