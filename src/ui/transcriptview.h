#pragma once

#include <QByteArrayView>
#include <QString>

class QPlainTextEdit;

namespace quillo::ui {

// What the transcript view lays out at most. The transfer takes up to 64 MiB,
// and Qt lays out text far more slowly than it arrives: a single line costs
// far more than its length (a line of 16 KiB took 0.08 s, one of 64 KiB 0.8 s,
// one of 60 MB never finished), and a long transcript about a second for
// every 5 to 10 MiB (64 MiB of short lines froze the window for 12 s). The
// result file always keeps every byte; only the view is bounded.
struct ViewBounds {
    // Chat lines are far shorter, and a line said through a chat server
    // cannot be much longer: a longer one is a fault or an attack, and its
    // head is enough to tell which.
    qsizetype longestLine = 16 * 1024;
    // About 80,000 chat lines to scroll back through; older lines stay in
    // the result file.
    qsizetype mostBytes = 8 * 1024 * 1024;
};

// `transcript` as the view shows it: each line longer than `longestLine`
// bytes is cut there and ends in a mark telling how many bytes are not shown.
// Lines end at LF; a CR before it belongs to the break. A cut never splits a
// UTF-8 sequence, so it may come up to 3 bytes early.
[[nodiscard]] QString shownText(QByteArrayView transcript, qsizetype longestLine);

// Where the view starts in `transcript` when it shows at most `mostBytes`: 0
// when all of it fits, else the first line that starts within the last
// `mostBytes` (the last line's start when no line starts there).
[[nodiscard]] qsizetype shownFrom(QByteArrayView transcript, qsizetype mostBytes);

// The line put first in the view when the `bytes` before it are not shown.
[[nodiscard]] QString earlierNotShownMark(qsizetype bytes);

// Gives `view` a document of its own whose lines, where they wrap, go on
// indented by `indentChars` spaces of the view's font (a hanging indent),
// so that the wrapped rest of one line never starts where lines start, and
// never passes for a line of its own, whatever a line holds. Call it before
// anything else touches the view's document.
void hangWrappedLines(QPlainTextEdit *view, int indentChars = 2);

} // namespace quillo::ui
