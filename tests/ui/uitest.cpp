/*
 * Drives the chat window for UI tests and catches the modal windows it opens. Both watchers filter
 * events on the application object, note a widget at its Show event and act on it through a queued
 * call. The helpers build on one another: showMainWindow fills in the server, connectedToLobby
 * then clicks through connecting and joining, and settled waits for the session to go idle in
 * between. Controls are looked up through mainWindow() on every call, so a test should keep one
 * TForm1 visible at a time.
 */
#include "uitest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QScreen>
#include <QListWidget>
#include <QTest>

namespace quillo::test {

BoxWatcher::BoxWatcher(bool pressOk) : pressOk(pressOk)
{
    QCoreApplication::instance()->installEventFilter(this);
}

BoxWatcher::~BoxWatcher()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

// Closed boxes stay in the list, hidden or as null pointers once deleted, and add 0: two visible
// boxes and one deleted give 2.
int BoxWatcher::openCount() const
{
    int open = 0;
    for (const auto &box : known)
        open += box && box->isVisible();
    return open;
}

void BoxWatcher::closeAll()
{
    for (auto it = known.rbegin(); it != known.rend(); ++it) {
        if (*it && (*it)->isVisible())
            (*it)->button(QMessageBox::Ok)->click();
    }
}

bool BoxWatcher::eventFilter(QObject *watched, QEvent *event)
{
    auto *box = qobject_cast<QMessageBox *>(watched);
    // A box shown again is not recorded twice. A deleted box's entry turns null, so a new box at
    // the same address still counts as new.
    if (!box || event->type() != QEvent::Show || known.contains(box))
        return false;
    known.append(box);
    // Without a main window roomList() would search a null parent, hence the empty list.
    boxes.append({box->windowTitle(), box->icon(), box->text(), mainWindow() ? roomList() : QStringList{},
                  box->parentWidget() ? box->parentWidget()->objectName() : QString()});
    if (pressOk) {
        QPointer<QMessageBox> shown = box;
        // Once it is on screen, as a person would.
        QMetaObject::invokeMethod(this, [shown] {
            if (shown && shown->isVisible())
                shown->button(QMessageBox::Ok)->click();
        }, Qt::QueuedConnection);
    }
    return false;
}

namespace {

// Runs its action on the first fitting modal widget as it is shown.
class ModalWatcher : public QObject
{
public:
    explicit ModalWatcher(std::function<bool(QWidget *)> act) : act(std::move(act))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (event->type() != QEvent::Show || !widget || !widget->isWindow() || !widget->isModal() || done)
            return false;
        QPointer<QWidget> shown = widget;
        QMetaObject::invokeMethod(this, [this, shown] {
            // Several modal widgets may have queued this call before the first one runs, so done
            // is checked again here. When act refuses a widget, the watcher stays for the next.
            if (done || !shown || !shown->isVisible() || !act(shown))
                return;
            done = true;
            deleteLater();
        }, Qt::QueuedConnection);
        return false;
    }

private:
    std::function<bool(QWidget *)> act;
    bool done = false;
};

} // namespace

void onNextModalWidget(std::function<bool(QWidget *)> act)
{
    new ModalWatcher(std::move(act));
}

TForm1 *mainWindow()
{
    TForm1 *found = nullptr;
    const QWidgetList windows = QApplication::topLevelWidgets();
    // A visible form replaces one found earlier; a hidden one is taken only when nothing was found
    // yet.
    for (QWidget *window : windows)
        if (auto *form = qobject_cast<TForm1 *>(window); form && (!found || form->isVisible()))
            found = form;
    return found;
}

std::unique_ptr<TForm1> showMainWindow(const QByteArray &server)
{
    auto form = std::make_unique<TForm1>();
    // The form is still hidden here, and mainWindow() finds it only while no other TForm1 is
    // visible.
    control<QLineEdit>("Edit2")->setText(QString::fromLatin1(server));
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        qWarning("the main window was not exposed");
    return form;
}

void joinRoom(const QString &room)
{
    auto *list = control<QListWidget>("ListBox1");
    list->setCurrentItem(list->findItems(room, Qt::MatchExactly).constFirst());
    QTest::mouseClick(control("BitBtn2"), Qt::LeftButton);
}

bool settled(int timeoutMs)
{
    // A main window that is gone counts as settled.
    if (!QTest::qWaitFor([] { return !mainWindow() || !mainWindow()->session()->busy(); }, timeoutMs))
        return false;
    // What the end of the request posted: boxes pressed, held input delivered.
    for (int pass = 0; pass < 3; ++pass)
        QCoreApplication::processEvents();
    return true;
}

std::unique_ptr<TForm1> connectedToLobby(const QByteArray &server)
{
    auto form = showMainWindow(server);
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    // The room list must be filled before joinRoom, which takes the first match without checking
    // that there is one.
    if (!settled())
        qWarning("Connect did not end");
    joinRoom(QStringLiteral("lobby"));
    if (!QTest::qWaitFor([] { return control<QLineEdit>("Edit1")->isEnabled(); }) || !settled())
        qWarning("the first poll did not enable the say box");
    return form;
}

QPoint offCentre(QWidget *window)
{
    const auto distance = [window] {
        return window->frameGeometry().center() - window->screen()->availableGeometry().center();
    };
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return distance();
    // Without a window manager no frame comes, and this wait runs out.
    static_cast<void>(QTest::qWaitFor([window] { return window->frameGeometry() != window->geometry(); }, 1000));
    // An offset of (1, -1) sums to 2 and ends the wait; (2, 1) sums to 3 and keeps waiting. A
    // timeout is ignored, as the caller judges the distance returned.
    static_cast<void>(QTest::qWaitFor([&distance] { return distance().manhattanLength() <= 2; }, 1000));
    return distance();
}

QStringList roomList()
{
    QStringList rooms;
    const auto *list = control<QListWidget>("ListBox1");
    for (int row = 0; row < list->count(); ++row)
        rooms.append(list->item(row)->text());
    return rooms;
}

} // namespace quillo::test
