#pragma once

#include <QElapsedTimer>
#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QTimer>

class QWidget;

namespace quillo::ui {

// Centres a window on its screen by its outer frame when it is first shown.
// Before the window manager has framed the window Qt does not know the
// frame's size, so the window is placed by the extents the window manager
// promises when asked (else those of the last window framed, else none) and
// then watched: once the frame is there it is
// measured on the X server itself and the window moved until the frame is
// centred, also when the window manager moved it meanwhile. Watching ends
// when the frame has stayed centred for a moment, or after a few seconds
// (no window manager, or one that never frames). Owned by the window.
class CentreWhenFramed : public QObject
{
public:
    explicit CentreWhenFramed(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeByGuess();
    void check();
    void stop();

    QWidget *window;
    QTimer checking;
    QElapsedTimer sinceShown;
    QElapsedTimer sinceCentred;   // invalid while the frame is off the centre
    QElapsedTimer sinceRequest;   // invalid until the first move is asked for
    QPoint requested;             // the client position last asked for
    int moves = 0;
};

} // namespace quillo::ui
