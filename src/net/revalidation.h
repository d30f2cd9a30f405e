#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace quillo::net {

// Remembers which ETag the content of one result file came with, and from
// which server and room, so that the next fetch of the same thing can ask
// "has it changed?" instead of downloading it again. The file's size and
// modification time are remembered too: a file changed by anyone else is
// never revalidated against an ETag it no longer matches.
class Revalidation {
public:
    // The validator to send for fetching `room` of `server` into `path`, or
    // empty when nothing is remembered, the server text or room differ, or
    // the file is not the one the ETag was remembered for.
    [[nodiscard]] QByteArray ifNoneMatch(const QByteArray &server, const QByteArray &room,
                                         const QString &path) const;
    // After a reply was saved whole into `path`. An empty etag forgets.
    void remember(const QByteArray &server, const QByteArray &room, const QString &path,
                  const QByteArray &etag);
    void forget();

private:
    QByteArray server_;
    QByteArray room_;
    QString path_;
    QByteArray etag_;
    qint64 size_ = -1;
    QDateTime modified_;
};

} // namespace quillo::net
