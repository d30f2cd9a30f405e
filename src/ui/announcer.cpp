#include "announcer.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QList>

#include <algorithm>

namespace quillo::ui {
namespace {

// A line is read as it shows, less its break; a long one only up to
// `longestLine` characters, since nobody listens to a page of one line.
QString spokenLine(QByteArrayView line, qsizetype longestLine)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    // Four bytes at most a character: enough to fill the cut line.
    QString text = QString::fromLocal8Bit(line.first(std::min(line.size(), 4 * longestLine + 4)));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    if (text.size() > longestLine) {
        text.truncate(longestLine);
        text += QChar(0x2026);
    }
    return text;
}

qsizetype lineCount(QByteArrayView text)
{
    return text.count('\n') + (text.isEmpty() || text.endsWith('\n') ? 0 : 1);
}

QAccessibleInterface *announcerInterface(const QString &className, QObject *object)
{
    if (className == QLatin1String(Announcer::staticMetaObject.className()) && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Notification);
    return nullptr;
}

} // namespace

QString arrivalsAnnouncement(QByteArrayView arrived, int mostLines, qsizetype longestLine)
{
    const qsizetype lines = lineCount(arrived);
    // The last lines, found from the end: a flood is not read through.
    QList<QString> last;
    qsizetype end = arrived.size();
    if (arrived.endsWith('\n'))
        --end;
    while (end > 0 && last.size() < mostLines) {
        const qsizetype start = arrived.first(end).lastIndexOf('\n') + 1;
        last.prepend(spokenLine(arrived.sliced(start, end - start), longestLine));
        end = start - 1;
    }
    QString text;
    if (lines > last.size())
        text = QStringLiteral("%1 new lines, the last %2:\n").arg(lines).arg(last.size());
    return text + last.join(QLatin1Char('\n'));
}

QString transcriptAnnouncement(const QString &room, QByteArrayView transcript)
{
    const qsizetype lines = lineCount(transcript);
    const QString count = lines == 1 ? QStringLiteral("1 line") : QStringLiteral("%1 lines").arg(lines);
    return QStringLiteral("Room %1: %2").arg(room, count);
}

Announcer::Announcer(QWidget *window) : QWidget(window)
{
    // Qt's own factory, installed with the application, would make this a
    // plain widget; a factory installed later is asked first.
    static const bool installed = [] {
        QAccessible::installFactory(announcerInterface);
        return true;
    }();
    Q_UNUSED(installed);
    setObjectName(QStringLiteral("Announcer"));
    setGeometry(0, 0, 0, 0);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void Announcer::announce(const QString &text)
{
    if (text.isEmpty())
        return;
    hide();
    setAccessibleName(text);
    show();
}

} // namespace quillo::ui
