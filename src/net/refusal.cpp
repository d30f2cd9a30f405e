#include "net/refusal.h"

#include "net/resultfiles.h"

#include <QFile>

namespace quillo::net {

namespace {

// Enough for the first line of any reason a server gives; a reply may be up
// to the transfer's size bound and only its start is looked at.
constexpr qint64 kRefusalBytesRead = 64 * 1024;

bool isPlainText(const QByteArray &contentType)
{
    const QByteArray mediaType = contentType.split(';').constFirst().trimmed().toLower();
    return mediaType == "text/plain";
}

QByteArray replyStart(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(kRefusalBytesRead);
}

} // namespace

QString refusalText(const ReplyInfo &reply, const QByteArray &body, Refused what)
{
    if (isPlainText(reply.contentType)) {
        for (const QByteArray &line : splitLines(body)) {
            const QString text = QString::fromLocal8Bit(line).trimmed();
            if (!text.isEmpty())
                return text.left(kRefusalTextLength);
        }
    }
    QString status = QString::number(reply.status);
    if (!reply.reason.trimmed().isEmpty())
        status += QLatin1Char(' ') + QString::fromLatin1(reply.reason.trimmed());
    if (what == Refused::Room)
        return QStringLiteral("The server refused to create the room (HTTP %1).").arg(status);
    if (what == Refused::Request)
        return QStringLiteral("The server refused the request (HTTP %1).").arg(status);
    return QStringLiteral("The server refused the line (HTTP %1).").arg(status);
}

void throwIfRefused(const ReplyInfo &reply, const QString &path, Refused what)
{
    if (reply.status >= 400)
        throw ServerRefusal(refusalText(reply, replyStart(path), what).toStdString());
}

} // namespace quillo::net
