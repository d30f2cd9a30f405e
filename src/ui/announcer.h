#pragma once

#include <QByteArrayView>
#include <QString>
#include <QWidget>

namespace quillo::ui {

// What a screen reader says for the lines a poll brought: the last
// `mostLines` of `arrived` (whole lines, each ending in LF, CR LF or not at
// all), each cut after `longestLine` characters, after a count of them all
// when there are more.
[[nodiscard]] QString arrivalsAnnouncement(QByteArrayView arrived, int mostLines = 3, qsizetype longestLine = 200);

// What a screen reader says when a room's transcript is shown anew: the
// room's name and how many lines it holds, not the lines themselves.
[[nodiscard]] QString transcriptAnnouncement(const QString &room, QByteArrayView transcript);

// A status line that nobody sees and a screen reader speaks while the focus
// stays where it is, in the say box: its accessible role is a notification,
// and it is shown anew for each announcement. The desktop's screen reader
// speaks a notification as it shows, whichever control has the focus; a
// change of a control's text or name it speaks only for the focused one.
class Announcer : public QWidget
{
    Q_OBJECT

public:
    explicit Announcer(QWidget *window);

    void announce(const QString &text);
};

} // namespace quillo::ui
