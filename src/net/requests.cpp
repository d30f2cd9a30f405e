#include "net/requests.h"

#include "net/urlencode.h"

#include <QSettings>

namespace quillo::net {
namespace {

bool hasScheme(const QByteArray &server, QByteArrayView scheme)
{
    return server.size() >= scheme.size() && qstrnicmp(server.constData(), scheme.data(), scheme.size()) == 0;
}

QByteArray base(const QByteArray &server)
{
    if (hasScheme(server, "https://") || hasScheme(server, "http://"))
        return server;
    return "http://" + server;
}

} // namespace

QByteArray roomListUrl(const QByteArray &server, int n)
{
    return base(server) + "/rooms.txt?random=" + QByteArray::number(n);
}

QByteArray transcriptUrl(const QByteArray &server, const QByteArray &room, int n)
{
    return base(server) + '/' + encodeComponent(room) + ".txt?random=" + QByteArray::number(n);
}

QByteArray sayUrl(const QByteArray &server, const QByteArray &room, const QByteArray &encodedLine)
{
    return base(server) + "/talk.php?room=" + encodeComponent(room) + "&text=" + encodedLine;
}

QByteArray createRoomUrl(const QByteArray &server, const QByteArray &pass, const QByteArray &name)
{
    return base(server) + "/newroom.php?pass=" + encodeComponent(pass)
        + "&name=" + encodeComponent(name);
}

QByteArray newRoomPass()
{
    return QSettings().value("NewRoomPass", QByteArrayLiteral("vasko")).toByteArray();
}

QString caFile()
{
    return QSettings().value("CAFile").toString();
}

} // namespace quillo::net
