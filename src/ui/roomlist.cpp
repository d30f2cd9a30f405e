#include "roomlist.h"

#include <QCollator>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>

#include <stdexcept>

namespace quillo::ui {

namespace {

constexpr int kRowHeight = 13;
constexpr int kRoomBytesRole = Qt::UserRole;
constexpr int kPrivateRole = Qt::UserRole + 1;
constexpr int kLockSize = 11;

// A padlock that fits the 13-pixel row.
QIcon lockIcon()
{
    QPixmap pixmap(kLockSize, kLockSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.4));
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(2.5, 0.7, 6, 7), 0, 180 * 16);
    painter.drawLine(QPointF(2.5, 4.2), QPointF(2.5, 5));
    painter.drawLine(QPointF(8.5, 4.2), QPointF(8.5, 5));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xb0, 0x80, 0x10));
    painter.drawRoundedRect(QRectF(1, 5, 9, 6), 1, 1);
    return QIcon(pixmap);
}

// Sorted as the user's language sorts, ignoring case: "Çay" comes between
// "Camp" and "Dolma", not after "zebra". The C locale names no language and
// would sort by code point, so it sorts as English does.
const QCollator &roomCollator()
{
    static const QCollator collator = [] {
        QLocale locale = QLocale::system();
        if (locale.language() == QLocale::C)
            locale = QLocale(QLocale::English, QLocale::UnitedStates);
        QCollator c(locale);
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator;
}

// Names that compare equal keep a fixed order: by their text, then by their
// bytes (two names may show the same replacement characters).
class RoomItem : public QListWidgetItem
{
public:
    explicit RoomItem(const QByteArray &name) : QListWidgetItem(QString::fromLocal8Bit(name))
    {
        setData(kRoomBytesRole, name);
    }

    bool operator<(const QListWidgetItem &other) const override
    {
        if (const int order = roomCollator().compare(text(), other.text()); order != 0)
            return order < 0;
        if (text() != other.text())
            return text() < other.text();
        return data(kRoomBytesRole).toByteArray() < other.data(kRoomBytesRole).toByteArray();
    }
};

class FixedRowHeight : public QStyledItemDelegate
{
public:
    FixedRowHeight(int height, QObject *parent) : QStyledItemDelegate(parent), height(height) {}

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), height};
    }

private:
    int height;
};

} // namespace

RoomList::RoomList(QWidget *parent) : QListWidget(parent)
{
    setSortingEnabled(true);
    setUniformItemSizes(true);
    setItemDelegate(new FixedRowHeight(kRowHeight, this));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void RoomList::showRooms(const QList<QByteArray> &lines)
{
    clear();
    for (const QByteArray &line : lines)
        addItem(new RoomItem(line));
}

QByteArray RoomList::selectedRoom() const
{
    const QList<QListWidgetItem *> selected = selectedItems();
    if (selected.isEmpty())
        throw std::out_of_range("List index out of bounds (-1)");
    return selected.first()->data(kRoomBytesRole).toByteArray();
}

void RoomList::markPrivate(const QList<QByteArray> &rooms)
{
    static const QIcon lock = lockIcon();
    setIconSize({kLockSize, kLockSize});
    for (int row = 0; row < count(); ++row) {
        QListWidgetItem *room = item(row);
        const bool isPrivate = rooms.contains(room->data(kRoomBytesRole).toByteArray());
        room->setData(kPrivateRole, isPrivate);
        room->setIcon(isPrivate ? lock : QIcon());
        room->setData(Qt::AccessibleTextRole,
                      isPrivate ? QStringLiteral("%1, private room").arg(room->text()) : QVariant());
        room->setData(Qt::AccessibleDescriptionRole, isPrivate ? QStringLiteral("private room") : QVariant());
        room->setToolTip(isPrivate ? QStringLiteral("Private room: only its members see it") : QString());
    }
}

bool RoomList::selectedIsPrivate() const
{
    const QList<QListWidgetItem *> selected = selectedItems();
    return !selected.isEmpty() && selected.first()->data(kPrivateRole).toBool();
}

void RoomList::mouseDoubleClickEvent(QMouseEvent *event)
{
    QListWidget::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton && onDoubleClick)
        onDoubleClick();
}

// Ctrl+click or Ctrl+Space on the selected room, or a click below the last
// one, would leave rooms on screen and none selected, and Join would then
// fail as if the list were empty.
QItemSelectionModel::SelectionFlags RoomList::selectionCommand(const QModelIndex &index,
                                                                const QEvent *event) const
{
    const QItemSelectionModel::SelectionFlags command = QListWidget::selectionCommand(index, event);
    if (!index.isValid() || (command & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle)))
        return QItemSelectionModel::NoUpdate;
    return command;
}

} // namespace quillo::ui
