#pragma once

#include <QByteArrayView>
#include <QString>

namespace quillo::ui {

// The longest line that the transcript view lays out, in bytes. Qt lays out
// a line as one paragraph, at a cost that grows faster than its length: one
// line of 60 MB kept the window busy for good. Ordinary chat lines are far
// shorter, so a line this long is a fault or an attack, and its head is
// enough to tell which.
inline constexpr qsizetype kLongestShownLine = 64 * 1024;

// `transcript` as the view shows it: each line longer than `longestLine`
// bytes is cut there and ends in a mark telling how many bytes are not shown.
// Lines end at LF; a CR before it belongs to the break. A cut never splits a
// UTF-8 sequence, so it may come up to 3 bytes early. The result file keeps
// every byte; only the view is cut.
[[nodiscard]] QString shownText(QByteArrayView transcript, qsizetype longestLine = kLongestShownLine);

} // namespace quillo::ui
