#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>

#include <functional>
#include <optional>

class QPlainTextEdit;
class QPoint;

namespace quillo::net {
class ChatSession;
}

namespace quillo::ui {

// The transcript line that row `block` of the view shows, without its line
// break, when the view shows `text` from byte `shownFrom` on (a mark row
// first when that is not 0); none for the mark or a row past the last line.
[[nodiscard]] std::optional<QByteArray> transcriptLineAt(QByteArrayView text, qsizetype shownFrom,
                                                         int block);

// The speaker of a said line "<NAME> text": NAME; empty for any other line.
[[nodiscard]] QByteArray speakerOf(QByteArrayView line);

// The transcript view's context menu: the view's own items (Copy, Select
// All), and for moderators and admins "Remove line" and "Mute NAME…" for the
// line under the pointer, or the caret's line when the menu is asked for from
// the keyboard (the Menu key, Shift+F10).
class TranscriptMenu : public QObject
{
    Q_OBJECT

public:
    // `shownFrom` tells where in the transcript the view starts.
    TranscriptMenu(QPlainTextEdit *view, net::ChatSession *session, std::function<qsizetype()> shownFrom);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // `block` is the view's row the menu is for; `where` is in global
    // coordinates.
    void open(int block, const QPoint &where);
    [[nodiscard]] std::optional<QByteArray> lineAt(int block) const;
    void askMute(const QByteArray &account);

    QPlainTextEdit *view;
    net::ChatSession *session;
    std::function<qsizetype()> shownFrom;
};

} // namespace quillo::ui
