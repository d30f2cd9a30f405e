#include "roomlist.h"

#include <QCollator>
#include <QLocale>
#include <QMouseEvent>
#include <QStyledItemDelegate>

#include <stdexcept>

namespace quillo::ui {

namespace {

constexpr int kRowHeight = 13;
constexpr int kRoomBytesRole = Qt::UserRole;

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
