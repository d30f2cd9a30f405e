/*
 * Hands out a remembered ETag only while server, room, path and the file's size and modification
 * time all match what was recorded with it.
 */
#include "net/revalidation.h"

#include <QFileInfo>

namespace quillo::net {

QByteArray Revalidation::ifNoneMatch(const QByteArray &server, const QByteArray &room,
                                     const QString &path) const
{
    if (etag_.isEmpty() || server != server_ || room != room_ || path != path_)
        return {};
    const QFileInfo file(path);
    if (!file.exists() || file.size() != size_ || file.lastModified() != modified_)
        return {};
    return etag_;
}

void Revalidation::remember(const QByteArray &server, const QByteArray &room, const QString &path,
                            const QByteArray &etag)
{
    const QFileInfo file(path);
    // The earlier entry goes too, since it describes content that this reply has replaced.
    // Afterwards the empty etag_ makes ifNoneMatch() return nothing.
    if (etag.isEmpty() || !file.exists()) {
        forget();
        return;
    }
    server_ = server;
    room_ = room;
    path_ = path;
    etag_ = etag;
    size_ = file.size();
    modified_ = file.lastModified();
}

void Revalidation::forget()
{
    *this = Revalidation();
}

} // namespace quillo::net
