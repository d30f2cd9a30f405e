#include "net/resultfiles.h"

#include "net/transfer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillo::net {
namespace {

QString withSeparator(const QString &folder)
{
    return folder.endsWith('/') ? folder : folder + '/';
}

// The bytes before the first 0 byte.
QByteArrayView untilZero(const QByteArray &bytes)
{
    return QByteArrayView(bytes.constData(), qstrnlen(bytes.constData(), bytes.size()));
}

// Calls `line(begin, end)` for every line of `text`; a final line break adds
// no line.
template <typename LineFn>
void forEachLine(QByteArrayView text, LineFn line)
{
    qsizetype start = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        line(text.sliced(start, i - start));
        if (c == '\r' && i + 1 < size && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < size)
        line(text.sliced(start));
}

// True when every line break of `text` is already CR LF and no byte is 0:
// the usual transcript, which then needs no copy. Checked 16 bytes at a time
// where the processor can, so that an unchanged transcript of megabytes costs
// about as much as comparing it.
bool onlyCrLfBreaks(QByteArrayView text)
{
    const auto *bytes = reinterpret_cast<const uchar *>(text.data());
    const qsizetype size = text.size();
    bool afterCr = false;
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    // One bit a byte: the CR bits moved on by one byte must be the LF bits.
    unsigned crBefore = 0;
    for (; i + 16 <= size; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        const auto crs = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, cr)));
        const auto lfs = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lf)));
        const auto zeros = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero)));
        if (((((crs << 1) | crBefore) & 0xFFFF) ^ lfs) | zeros)
            return false;
        crBefore = crs >> 15;
    }
    afterCr = crBefore != 0;
#endif
    for (; i < size; ++i) {
        const uchar c = bytes[i];
        if (c == 0 || afterCr != (c == '\n'))
            return false;
        afterCr = c == '\r';
    }
    return !afterCr;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // Unbuffered: the bytes go straight into the array, not through QFile's
    // buffer first.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw FileError(QStringLiteral("Cannot read the file \"%1\": %2.")
                            .arg(path, file.errorString())
                            .toStdString());
    return file.readAll();
}

} // namespace

QString programFolder()
{
    const QString own = QCoreApplication::applicationDirPath();
    if (QFileInfo(own).isWritable())
        return withSeparator(own);
    // An installed program may not write beside itself; the per-user data
    // folder is where it may.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(data);
    return withSeparator(data);
}

QString resultPath(const char *name)
{
    return programFolder() + QLatin1String(name);
}

QList<QByteArray> splitLines(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    forEachLine(untilZero(bytes), [&](QByteArrayView line) { lines.append(line.toByteArray()); });
    return lines;
}

QByteArray normalizeLineBreaks(const QByteArray &bytes)
{
    if (onlyCrLfBreaks(bytes))
        return bytes;
    const QByteArrayView text = untilZero(bytes);
    QByteArray result;
    result.reserve(text.size() + text.size() / 16 + 2);
    forEachLine(text, [&](QByteArrayView line) { result.append(line).append("\r\n"); });
    // A text without a final break keeps it that way.
    const bool endsWithBreak = !text.isEmpty() && (text.back() == '\n' || text.back() == '\r');
    if (!endsWithBreak && !result.isEmpty())
        result.chop(2);
    return result;
}

QList<QByteArray> readLines(const QString &path)
{
    return splitLines(readAll(path));
}

QByteArray readText(const QString &path)
{
    return normalizeLineBreaks(readAll(path));
}

bool holdsText(const QString &path, QByteArrayView text)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || file.size() != text.size())
        return false;
    // Small enough to stay in the processor's cache between read and compare.
    constexpr qsizetype kPiece = 128 * 1024;
    QByteArray piece(std::min(kPiece, text.size()), Qt::Uninitialized);
    qsizetype at = 0;
    while (at < text.size()) {
        const qint64 got = file.read(piece.data(), std::min(kPiece, text.size() - at));
        if (got <= 0 || std::memcmp(piece.constData(), text.data() + at, size_t(got)) != 0)
            return false;
        at += got;
    }
    // A file that grew since its size was taken holds more than `text`.
    char more;
    return file.read(&more, 1) == 0;
}

} // namespace quillo::net
