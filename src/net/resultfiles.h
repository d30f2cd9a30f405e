#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace quillo::net {

// Each request kind saves its reply into its own file in the program folder.
inline constexpr const char *kRoomListFile = "temp007.txt";
inline constexpr const char *kTranscriptFile = "temp002.txt";
inline constexpr const char *kSayFile = "temp003.txt";
inline constexpr const char *kCreateRoomFile = "temp009.txt";
// A team server's answers: line removals and mutes, and room memberships.
inline constexpr const char *kModerationFile = "temp011.txt";
inline constexpr const char *kMembersFile = "temp012.txt";
inline constexpr const char *kPrivateRoomListFile = "temp013.txt";

// The folder of the running program, with its trailing separator; the
// per-user application data folder when the program's folder is not writable.
[[nodiscard]] QString programFolder();

// programFolder() + name, built afresh at each call.
[[nodiscard]] QString resultPath(const char *name);

// The lines of `bytes` up to the first 0 byte, split at CR LF, CR or LF. An
// empty line is kept; a final line break adds no line.
[[nodiscard]] QList<QByteArray> splitLines(const QByteArray &bytes);
// The text up to the first 0 byte with every CR, LF or CR LF turned into CR LF.
[[nodiscard]] QByteArray normalizeLineBreaks(const QByteArray &bytes);

// The same, read from a result file. Throw FileError when it cannot be read.
[[nodiscard]] QList<QByteArray> readLines(const QString &path);
[[nodiscard]] QByteArray readText(const QString &path);

// True when the file at `path` holds exactly the bytes of `text`; false also
// when it cannot be read. Reads in small pieces, so a poll that finds the
// transcript it shows, already CR LF, spares the copy of the whole file.
[[nodiscard]] bool holdsText(const QString &path, QByteArrayView text);

} // namespace quillo::net
