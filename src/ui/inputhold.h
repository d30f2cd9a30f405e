#pragma once

#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

class QEvent;
class QWidget;

namespace quillo::ui {

// Holds back the user's input to the application's windows while the chat
// session runs a request, which blocks the windows as one call would: keys,
// clicks and the closing of other windows are kept in their order and
// delivered once the request ends.
// Everything else goes on meanwhile, so the windows repaint, move and answer
// the window manager. Closing `mainWindow` is never held: it ends the
// program at once.
class InputHold : public QObject
{
public:
    explicit InputHold(QWidget *mainWindow);
    ~InputHold() override;

    void hold();
    // Delivers what was held, in its order, through the event loop.
    void release();
    // Input to `window` (a question that the held work waits on) is never
    // held.
    void letThrough(QWidget *window) { answering = window; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Held {
        QPointer<QObject> receiver;
        std::unique_ptr<QEvent> event;
    };

    QPointer<QWidget> mainWindow;
    QPointer<QWidget> answering;
    bool holding = false;
    std::vector<Held> held;
};

} // namespace quillo::ui
