#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

#include "chat.h"

#include "net/chatsession.h"

namespace quillo::test {

// A message box as the user saw it.
struct SeenBox {
    QString caption;
    QMessageBox::Icon icon;
    QString text;
    QStringList roomsWhenShown; // the main window's room list at that moment
    QString parent;             // the object name of the box's parent, "" for none
};

// Watches for message boxes, records each one once as it is shown, and
// presses OK on it unless told to keep boxes open.
class BoxWatcher : public QObject
{
public:
    explicit BoxWatcher(bool pressOk = true);
    ~BoxWatcher() override;

    [[nodiscard]] const QList<SeenBox> &seen() const { return boxes; }
    [[nodiscard]] int openCount() const;
    void setPressOk(bool press) { pressOk = press; }
    // Presses OK on every open box, the newest first.
    void closeAll();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool pressOk;
    QList<SeenBox> boxes;
    QList<QPointer<QMessageBox>> known;
};

// Runs `act` once, on the first modal widget of type W that is shown.
template <typename W>
void onNextModal(std::function<void(W *)> act);

void onNextModalWidget(std::function<bool(QWidget *)> act);

template <typename W>
void onNextModal(std::function<void(W *)> act)
{
    onNextModalWidget([act](QWidget *widget) {
        auto *typed = qobject_cast<W *>(widget);
        if (typed)
            act(typed);
        return typed != nullptr;
    });
}

// The main window as the program builds it, on a session of its own, shown,
// with no room joined yet.
std::unique_ptr<TForm1> showMainWindow(const QByteArray &server);

// Joins `room`, which the main window's room list shows, with Join.
void joinRoom(const QString &room);

// Waits until the main window's session has ended every request it was
// given; false when it did not within the time allowed.
bool settled(int timeoutMs = 20'000);

// The main window connected to `server` and joined to "lobby", after its
// first poll has enabled the say box.
std::unique_ptr<TForm1> connectedToLobby(const QByteArray &server);

// The main window that is open, null when none is.
[[nodiscard]] TForm1 *mainWindow();

// The control named `name` in `parent`, the main window by default.
template <typename T = QWidget>
T *control(const char *name, QWidget *parent = nullptr)
{
    return (parent ? parent : static_cast<QWidget *>(mainWindow()))->findChild<T *>(QLatin1String(name));
}

// How far the centre of the window's frame is from its screen's centre.
// Under a window manager the frame comes, and the window is centred again,
// a moment after it is shown, so on X this waits a little for both.
[[nodiscard]] QPoint offCentre(QWidget *window);

// The items of the main window's room list, in their order.
[[nodiscard]] QStringList roomList();

} // namespace quillo::test
