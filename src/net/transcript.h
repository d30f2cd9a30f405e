#pragma once

#include <QByteArray>

namespace quillo::net {

// The joined room's transcript as last loaded, held once for every view of
// it (the transcript view, its highlighter, the mentions and the Find
// dialog): its bytes, every line break CR LF; the serial number of each line;
// and where the lines that the last change brought start.
class Transcript {
public:
    [[nodiscard]] const QByteArray &text() const { return text_; }
    // Whether a transcript of the joined room was loaded since the join.
    [[nodiscard]] bool loaded() const { return loaded_; }

    // Lines are numbered as they arrive: the last line is `linesEnd() - 1`,
    // the one above it `linesEnd() - 2`, and so on. A transcript that does
    // not go on from the one before is numbered from far beyond, so that no
    // old number meets a new line.
    [[nodiscard]] qint64 linesEnd() const { return linesEnd_; }
    // Where the new lines of the last change start in text(); -1 when it did
    // not go on from the text before (the first after a join, another room,
    // a server that lost its history).
    [[nodiscard]] qsizetype newFrom() const { return newFrom_; }
    // Whether the last change only added lines at the end of the text
    // before, which then ended with a line break.
    [[nodiscard]] bool grew() const { return grew_; }

    // Takes `text` as the transcript; false when it equals the one loaded.
    bool take(QByteArray text);
    // A join: the next text is the room's past, shown whatever was before.
    void restart() { loaded_ = false; }

private:
    QByteArray text_;
    bool loaded_ = false;
    qint64 linesEnd_ = 0;
    qsizetype newFrom_ = -1;
    bool grew_ = false;
};

} // namespace quillo::net
