#include "transcriptview.h"

#include <cstring>

namespace quillo::ui {
namespace {

bool isUtf8Continuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

QString notShownMark(qsizetype bytes)
{
    return QStringLiteral(" [\u2026 %1 bytes not shown]").arg(bytes);
}

} // namespace

QString shownText(QByteArrayView transcript, qsizetype longestLine)
{
    // No line can be too long: the usual transcript, converted at once.
    if (transcript.size() <= longestLine)
        return QString::fromLocal8Bit(transcript);
    QString shown;
    qsizetype converted = 0; // the bytes before this are in `shown`
    qsizetype lineStart = 0;
    const char *const bytes = transcript.data();
    const qsizetype size = transcript.size();
    while (lineStart < size) {
        const void *lf = std::memchr(bytes + lineStart, '\n', size_t(size - lineStart));
        qsizetype lineEnd = lf ? static_cast<const char *>(lf) - bytes : size;
        const qsizetype next = lf ? lineEnd + 1 : size;
        if (lineEnd > lineStart && bytes[lineEnd - 1] == '\r')
            --lineEnd;
        if (lineEnd - lineStart > longestLine) {
            qsizetype cut = lineStart + longestLine;
            for (int back = 0; back < 3 && cut > lineStart && isUtf8Continuation(bytes[cut]); ++back)
                --cut;
            shown += QString::fromLocal8Bit(transcript.sliced(converted, cut - converted));
            shown += notShownMark(lineEnd - cut);
            converted = lineEnd;
        }
        lineStart = next;
    }
    shown += QString::fromLocal8Bit(transcript.sliced(converted));
    return shown;
}

qsizetype shownFrom(QByteArrayView transcript, qsizetype mostBytes)
{
    const qsizetype size = transcript.size();
    if (size <= mostBytes)
        return 0;
    // The first line to show starts after an LF at `size - mostBytes - 1` or
    // later, unless that LF ends the text.
    const qsizetype lf = transcript.indexOf('\n', size - mostBytes - 1);
    if (lf >= 0 && lf + 1 < size)
        return lf + 1;
    return transcript.lastIndexOf('\n', size - 2) + 1;
}

QString earlierNotShownMark(qsizetype bytes)
{
    return QStringLiteral("[\u2026 %1 earlier bytes not shown]\r\n").arg(bytes);
}

} // namespace quillo::ui
