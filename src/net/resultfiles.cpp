#include "net/resultfiles.h"

#include "net/transfer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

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

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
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

} // namespace quillo::net
