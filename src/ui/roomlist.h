#pragma once

#include <QByteArray>
#include <QList>
#include <QListWidget>

#include <functional>

namespace quillo::ui {

// The room list. Each item keeps the server's bytes of its line, which Join
// sends back: a name that is not valid text in the system encoding shows
// with replacement characters but is still asked for by its own bytes.
class RoomList : public QListWidget
{
public:
    explicit RoomList(QWidget *parent = nullptr);

    // Replaces the items by `lines`; the list sorts them itself.
    void showRooms(const QList<QByteArray> &lines);
    // The bytes of the selected room. Reading the selection of an empty or
    // unselected list fails like reading past the end of any list.
    [[nodiscard]] QByteArray selectedRoom() const;

    // Marks the rooms among `rooms` as private, with a lock that the
    // accessibility tree names too ("private room"); the others unmarked.
    void markPrivate(const QList<QByteArray> &rooms);
    // Whether the selected room is marked private; false when none is selected.
    [[nodiscard]] bool selectedIsPrivate() const;

    // Called for every double click of the primary button, also on the
    // empty part of the list, once the list has selected the item under the
    // pointer.
    std::function<void()> onDoubleClick;

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    [[nodiscard]] QItemSelectionModel::SelectionFlags selectionCommand(
        const QModelIndex &index, const QEvent *event = nullptr) const override;
};

} // namespace quillo::ui
