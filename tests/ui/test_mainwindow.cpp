/*
 * Clicks, types and reads through the real main window, with scripted local servers behind it, and
 * checks what a user meets: the layout at start, the sorted room list, joining, error boxes,
 * accessible names and closing. The usual path is to script a server, show a window on its
 * address, press BitBtn1 for the room list, wait for settled(), then act on the list and compare.
 * Controls are found by object name, so renaming one in the window breaks the tests here. Servers
 * and windows are locals of each test, the server declared first so that it outlives a window the
 * test still owns.
 */
#include "chat.h"
#include "idlememory.h"
#include "reports.h"
#include "stopsignals.h"
#include "scriptedserver.h"
#include "uitest.h"

#include "net/resultfiles.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace quillo::test;
using quillo::ui::displayText;

// Qt Test runs the private slots in the order declared here; a slot ending in _data fills the
// table for the slot it is named after, which then runs once per row. The class has no fields, so
// a test cannot lean on what an earlier one left in it.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // Left unset, the application name would fall back to that of the test's own executable.
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Quillo")); }

    void startUpState_data();
    void startUpState();
    void windowSettings();
    void connect_data();
    void connect();
    void connectSendsFreshNumberToCurrentServer();
    void connectFailureKeepsListAndButtons_data();
    void connectFailureKeepsListAndButtons();
    void fileErrorShowsItsOwnText();
    void join_data();
    void join();
    void joinWithoutSelection_data();
    void joinWithoutSelection();
    void doubleClickJoinsItemUnderPointer_data();
    void doubleClickJoinsItemUnderPointer();
    void selectionStaysOnNonEmptyList_data();
    void selectionStaysOnNonEmptyList();
    void enterOnFocusedButtonClicksIt();
    void accessibleNames_data();
    void accessibleNames();
    void fontsChosenAfterIdleRelease();
    void closingFreesWindowAndSendsNothing();
    void stopSignalClosesWindow();
    void fullStop_data();
    void fullStop();
};

// Positions are relative to the parent named in the same row, so a control moved into another
// frame needs both columns changed.
void TestMainWindow::startUpState_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("Label2") << "Label2" << "Form1" << QRect(8, 9, 36, 13) << "Server:" << true;
    QTest::newRow("Edit2") << "Edit2" << "Form1" << QRect(50, 7, 121, 21) << "127.0.0.1:8040" << true;
    QTest::newRow("Label3") << "Label3" << "Form1" << QRect(245, 9, 49, 13) << "Nickname:" << true;
    // A null text, unlike the empty "" of ListBox1, tells startUpState() to skip the text check.
    // The nickname differs from run to run; windowSettings() checks its form instead.
    QTest::newRow("Edit3") << "Edit3" << "Form1" << QRect(303, 7, 121, 21) << QString() << true;
    QTest::newRow("BitBtn1") << "BitBtn1" << "Form1" << QRect(440, 3, 81, 25) << "Connect" << true;
    QTest::newRow("GroupBox1") << "GroupBox1" << "Form1" << QRect(8, 34, 524, 169) << "Rooms" << true;
    QTest::newRow("ListBox1") << "ListBox1" << "GroupBox1" << QRect(9, 16, 417, 145) << "" << true;
    QTest::newRow("BitBtn2") << "BitBtn2" << "GroupBox1" << QRect(432, 17, 81, 25) << "Join" << false;
    QTest::newRow("BitBtn3") << "BitBtn3" << "GroupBox1" << QRect(432, 48, 81, 25) << "Create New" << false;
    // The blank between the brackets marks that no room is joined. A joined room with an empty
    // name gives "[]", as a row of join_data() shows.
    QTest::newRow("GroupBox2") << "GroupBox2" << "Form1" << QRect(8, 209, 524, 257) << "Room Name: [ ]" << true;
    QTest::newRow("Memo1") << "Memo1" << "GroupBox2" << QRect(9, 16, 504, 207) << "" << true;
    QTest::newRow("Label1") << "Label1" << "GroupBox2" << QRect(14, 229, 22, 13) << "Say:" << true;
    QTest::newRow("Edit1") << "Edit1" << "GroupBox2" << QRect(42, 227, 471, 21) << "" << false;
}

// Gives the text a control shows, whatever its type, so one column can hold them all; the list
// comes back as its rows joined by newlines. A type without a branch here yields an empty string,
// which would pass as a control with no text, so a new kind of control needs its own branch.
QString controlText(QWidget *widget)
{
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return edit->text();
    if (auto *button = qobject_cast<QPushButton *>(widget))
        return button->text();
    if (auto *frame = qobject_cast<QGroupBox *>(widget))
        return frame->title();
    if (qobject_cast<QListWidget *>(widget))
        return roomList().join(u'\n');
    if (auto *memo = qobject_cast<QPlainTextEdit *>(widget))
        return memo->toPlainText();
    return {};
}

void TestMainWindow::startUpState()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, enabled);

    // The result has to be kept although it is not read again: it owns the window, and control()
    // needs that window alive.
    const auto form = showMainWindow("127.0.0.1:8040");
    auto *widget = control(name.toLatin1().constData());
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    // For example, Label2 must sit at (8, 9) and be 13 high, but may be wider than 36.
    if (qobject_cast<QLabel *>(widget)) {
        // Labels keep their place and may grow to fit their text.
        QCOMPARE(widget->pos(), geometry.topLeft());
        QCOMPARE(widget->height(), geometry.height());
        QVERIFY(widget->width() >= geometry.width());
        // At least the size hint, so the caption is not cut off in whatever font the machine
        // provides.
        QVERIFY(widget->width() >= widget->sizeHint().width());
    } else {
        QCOMPARE(widget->geometry(), geometry);
    }
    QCOMPARE(widget->isEnabled(), enabled);
    // isNull() and not isEmpty(): an empty text is still a value to compare, as for Memo1, which
    // must start blank.
    if (!text.isNull())
        QCOMPARE(controlText(widget), text);
}

void TestMainWindow::windowSettings()
{
    const auto form = showMainWindow("127.0.0.1:8040");

    QCOMPARE(form->windowTitle(), QStringLiteral("Quillo"));
    QCOMPARE(form->size(), QSize(540, 474));
    // Equal minimum and maximum sizes mean that the user cannot resize the window, which the fixed
    // geometries in startUpState_data() depend on.
    QCOMPARE(form->minimumSize(), form->maximumSize());
    const Qt::WindowFlags flags = form->windowFlags();
    QVERIFY(flags & Qt::WindowStaysOnTopHint);
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // Allows for rounding and no more: an offset of (1, 1) passes, (2, 1) does not.
    const QPoint distance = offCentre(form.get());
    QVERIFY2(distance.manhattanLength() <= 2, qPrintable(QStringLiteral("%1,%2").arg(distance.x()).arg(distance.y())));
    QCOMPARE(form->palette().color(QPalette::Window), form->palette().color(QPalette::Button));

    // family() returns the name that was asked for, not the font that was found, so these checks
    // also hold on a machine without Tahoma or Courier New.
    QCOMPARE(form->font().family(), QStringLiteral("Tahoma"));
    QCOMPARE(form->font().pixelSize(), 11);
    auto *memo = control<QPlainTextEdit>("Memo1");
    QCOMPARE(memo->font().family(), QStringLiteral("Courier New"));
    QCOMPARE(memo->font().pixelSize(), 13);
    QVERIFY(memo->isReadOnly());
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(control<QListWidget>("ListBox1")->isSortingEnabled());

    // The timer exists from the start but must stay idle until a room is joined; join() checks
    // that it then runs.
    auto *timer = form->findChild<QTimer *>(QStringLiteral("Timer1"));
    QVERIFY(timer);
    QVERIFY(!timer->isActive());
    QCOMPARE(timer->interval(), 100);
    QCOMPARE(timer->timerType(), Qt::PreciseTimer);
    // The read-only transcript still shows its caret when focused.
    QVERIFY(memo->textInteractionFlags() & Qt::TextSelectableByKeyboard);

    QCOMPARE(form->focusWidget(), control("BitBtn1"));
    QStringList tabOrder;
    QWidget *next = control("BitBtn1");
    // Walks the focus chain from Connect and notes the first eight stops that Tab would make. The
    // inner loop passes over widgets that do not take Tab, such as labels. It comes to an end
    // because the chain is a ring and BitBtn1 itself takes Tab.
    for (int i = 0; i < 8; ++i, next = next->nextInFocusChain()) {
        while (!(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        tabOrder.append(next->objectName());
    }
    QCOMPARE(tabOrder, QStringList({"BitBtn1", "Edit2", "Edit3", "ListBox1", "BitBtn2", "BitBtn3",
                                    "Memo1", "Edit1"}));

    // Guest0 to Guest9999 without leading zeros: Guest7 and Guest1234 match, Guest07 and
    // Guest12345 do not.
    static const QRegularExpression guest(QStringLiteral("^Guest(0|[1-9][0-9]{0,3})$"));
    QVERIFY2(guest.match(control<QLineEdit>("Edit3")->text()).hasMatch(),
             qPrintable(control<QLineEdit>("Edit3")->text()));
}

void TestMainWindow::connect_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("rooms");

    QTest::newRow("three rooms come out sorted")
        << QByteArray("beta\r\nAlpha\r\ngamma\r\n") << QStringList{"Alpha", "beta", "gamma"};
    // Ordered by character code, Zulu would come before alpha, because capitals have the lower
    // codes.
    QTest::newRow("sorting ignores case") << QByteArray("Zulu\nalpha\nBeta") << QStringList{"alpha", "Beta", "Zulu"};
    // CR LF counts as one line end, and the one that closes the reply adds no row; taken as two,
    // it would leave an empty name after "a".
    QTest::newRow("CR, LF and CR LF all end a line")
        << QByteArray("c\rb\na\r\n") << QStringList{"a", "b", "c"};
    QTest::newRow("empty reply empties the list") << QByteArray() << QStringList{};
    QTest::newRow("blank line is an empty name on top")
        << QByteArray("lobby\r\n\r\nchess\r\n") << QStringList{"", "chess", "lobby"};
    QTest::newRow("sorted as the language sorts") << QByteArray("Dolma\nzebra\n\xC3\x87" "ay\nCamp\n")
                                                  << QStringList{"Camp", "\u00C7ay", "Dolma", "zebra"};
    // The length is given because the constructor would otherwise stop at the zero byte itself,
    // and the client would never be sent "hidden". It counts 6 for "lobby\n", 5 for "chess", 1 for
    // the zero and 7 for "hidden\n".
    QTest::newRow("zero byte ends the list")
        << QByteArray("lobby\nchess\0hidden\n", 19) << QStringList{"chess", "lobby"};
}

// Connects twice in one window. The first reply puts "old" in the list, so the second shows that a
// new list replaces the former one, even when the reply is empty.
void TestMainWindow::connect()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, rooms);

    ScriptedServer server;
    server.route("/rooms.txt", Reply::text("old\n"));
    const auto form = showMainWindow(server.address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    QCOMPARE(roomList(), QStringList{"old"});

    server.route("/rooms.txt", Reply::text(body));
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());

    QCOMPARE(roomList(), rooms);
    auto *list = control<QListWidget>("ListBox1");
    // Connect selects the top row by itself, so Join works without a click on the list. With no
    // rows there is nothing to select.
    QCOMPARE(list->selectedItems().size(), rooms.isEmpty() ? 0 : 1);
    if (!rooms.isEmpty())
        QCOMPARE(list->selectedItems().first()->text(), rooms.first());
    // The buttons come on even when the server has no rooms; joinWithoutSelection() depends on
    // that to press Join over an empty list.
    QVERIFY(control("BitBtn2")->isEnabled());
    QVERIFY(control("BitBtn3")->isEnabled());
    // One request for each click: an extra one sent by the client would show here.
    QCOMPARE(server.requests().size(), 2);
}

void TestMainWindow::connectSendsFreshNumberToCurrentServer()
{
    ScriptedServer first;
    ScriptedServer second;
    // A room list answered with a 404 page would fail and open a box.
    first.route("/rooms.txt", Reply::text("lobby\r\n"));
    second.route("/rooms.txt", Reply::text("lobby\r\n"));
    const auto form = showMainWindow(first.address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    // Typing another server takes effect at the next request.
    control<QLineEdit>("Edit2")->setText(QString::fromLatin1(second.address()));
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());

    const QList<RecordedRequest> sent = first.requests() + second.requests();
    QCOMPARE(first.requests().size(), 2);
    QCOMPARE(second.requests().size(), 1);
    // Matches the whole target, so an added parameter fails the test. The number runs from 0 to
    // 999999 without leading zeros. Within this function the name hides the roomList() helper.
    static const QRegularExpression roomList(QStringLiteral("^/rooms\\.txt\\?random=(0|[1-9][0-9]{0,5})$"));
    for (const RecordedRequest &request : sent)
        QVERIFY2(roomList.match(QString::fromLatin1(request.target)).hasMatch(), request.target.constData());
    // Both come from the first server, whose two requests stand ahead of the second server's in
    // the joined list.
    QVERIFY(sent[0].target != sent[1].target);
}

void TestMainWindow::connectFailureKeepsListAndButtons_data()
{
    QTest::addColumn<bool>("connectedBefore");
    QTest::addColumn<bool>("refused");

    QTest::newRow("refused before any Connect") << false << true;
    QTest::newRow("refused after a Connect") << true << true;
    // Here the connection works and part of a new list is sent before it breaks, so the test shows
    // that half a reply is not put on screen.
    QTest::newRow("dropped mid-reply after a Connect") << true << false;
}

void TestMainWindow::connectFailureKeepsListAndButtons()
{
    QFETCH(bool, connectedBefore);
    QFETCH(bool, refused);

    ScriptedServer server;
    server.route("/rooms.txt", Reply::text("alpha\nbeta\n"));
    const auto form = showMainWindow(server.address());
    auto *list = control<QListWidget>("ListBox1");
    if (connectedBefore) {
        QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
        QVERIFY(settled());
        // Connect selects row 0, so moving to row 1 lets the check at the end tell an untouched
        // list from one that was filled again.
        list->setCurrentRow(1);
    }
    const QStringList roomsBefore = roomList();

    // Two ways to fail: a port where nothing listens, so no reply starts at all, or a reply cut
    // off within its body.
    if (refused)
        control<QLineEdit>("Edit2")->setText(QStringLiteral("127.0.0.1:%1").arg(unusedPort()));
    else
        server.route("/rooms.txt", Reply::droppedMidBody("gamma\ndelta\n"));
    BoxWatcher boxes;
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());

    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Error"));
    QCOMPARE(boxes.seen()[0].icon, QMessageBox::Critical);
    // The fixed text, then one line with the reason.
    QVERIFY(boxes.seen()[0].text.startsWith(QStringLiteral("Cannot connect to the server!\nProbably you are not "
                                                           "connected to internet or the server is down.\n")));
    // The fixed text holds both newlines, so a count of two means that the reason is a single line
    // with no newline after it.
    QCOMPARE(boxes.seen()[0].text.count(QLatin1Char('\n')), 2);
    QCOMPARE(roomList(), roomsBefore);
    // -1 is Qt's value for no current row, which is what a list that was never filled has.
    QCOMPARE(list->currentRow(), connectedBefore ? 1 : -1);
    QCOMPARE(control("BitBtn2")->isEnabled(), connectedBefore);
    QCOMPARE(control("BitBtn3")->isEnabled(), connectedBefore);
}

// A result file that cannot be written must not be reported as a lost
// connection: the box names the file.
void TestMainWindow::fileErrorShowsItsOwnText()
{
    ScriptedServer server;
    server.route("/rooms.txt", Reply::text("alpha\n"));
    const QString blocker = quillo::net::resultPath(quillo::net::kRoomListFile);
    // A directory with the result file's name makes that file impossible to open for writing. A
    // file left there earlier goes first, since mkpath() cannot create a directory over it.
    QFile::remove(blocker);
    QVERIFY(QDir().mkpath(blocker));
    const auto form = showMainWindow(server.address());

    BoxWatcher boxes;
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    // Cleared away before the checks, because a failed QCOMPARE returns at once and would leave
    // the directory to break later tests that fetch a room list.
    QDir(blocker).removeRecursively();

    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Error"));
    QCOMPARE(boxes.seen()[0].icon, QMessageBox::Critical);
    QVERIFY2(boxes.seen()[0].text.contains(QLatin1String("temp007.txt")), qPrintable(boxes.seen()[0].text));
    QVERIFY(roomList().isEmpty());
    QVERIFY(!control("BitBtn2")->isEnabled());
}

void TestMainWindow::join_data()
{
    QTest::addColumn<QByteArray>("rooms");
    QTest::addColumn<int>("row");
    QTest::addColumn<QByteArray>("room");
    QTest::addColumn<QString>("caption");

    // The row counts in the sorted list, not in the reply: "lobby, chess" is shown as chess,
    // lobby, so row 1 is lobby.
    QTest::newRow("selected room") << QByteArray("lobby\nchess\n") << 1 << QByteArray("lobby")
                                   << "Room Name: [lobby]";
    QTest::newRow("empty name") << QByteArray("\nchess\n") << 0 << QByteArray() << "Room Name: []";
    // "&" marks a shortcut in a frame caption; the room name must show as is.
    QTest::newRow("ampersand shows as typed") << QByteArray("R&D\n") << 0 << QByteArray("R&D")
                                              << "Room Name: [R&&D]";
    // A name that is not UTF-8 shows a replacement character, yet mainWindow()->session()->RoomName()
    // keeps the server's byte.
    QTest::newRow("name that is not text keeps its bytes") << QByteArray("\xE7" "ay\n") << 0
                                                           << QByteArray("\xE7" "ay") << "Room Name: [\uFFFDay]";
}

// Checks the window right after the click on Join: the name, caption and "Loading..." are set and
// the timer runs, yet the server has seen no more than the room list request. Fetching the
// transcript is left to a later tick of the timer.
void TestMainWindow::join()
{
    QFETCH(QByteArray, rooms);
    QFETCH(int, row);
    QFETCH(QByteArray, room);
    QFETCH(QString, caption);

    ScriptedServer server;
    server.route("/rooms.txt", Reply::text(rooms));
    const auto form = showMainWindow(server.address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    control<QListWidget>("ListBox1")->setCurrentRow(row);
    QTest::mouseClick(control("BitBtn2"), Qt::LeftButton);

    // Compared as bytes from the session and not as text from the list, since the list may show a
    // replacement character for a byte that is not text.
    QCOMPARE(mainWindow()->session()->RoomName(), room);
    QCOMPARE(control<QGroupBox>("GroupBox2")->title(), caption);
    QCOMPARE(control<QPlainTextEdit>("Memo1")->toPlainText(), QStringLiteral("Loading..."));
    auto *timer = form->findChild<QTimer *>(QStringLiteral("Timer1"));
    QVERIFY(timer->isActive());
    QCOMPARE(server.requests().size(), 1);
}

void TestMainWindow::joinWithoutSelection_data()
{
    QTest::addColumn<bool>("connectFirst");
    QTest::addColumn<bool>("doubleClick");

    // Connect has to come first in this row, as the Join button is disabled until a list has
    // arrived. The list takes double clicks even before that, which the next row uses.
    QTest::newRow("Join after an empty room list") << true << false;
    QTest::newRow("double click on the empty list before Connect") << false << true;
    QTest::newRow("double click on the empty list after Connect") << true << true;
}

void TestMainWindow::joinWithoutSelection()
{
    QFETCH(bool, connectFirst);
    QFETCH(bool, doubleClick);

    ScriptedServer server;
    // An empty reply is still a success, so Connect enables the buttons while the list stays
    // empty.
    server.route("/rooms.txt", Reply::text(""));
    const auto form = showMainWindow(server.address());
    if (connectFirst) {
        QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
        QVERIFY(settled());
    }

    BoxWatcher boxes;
    if (doubleClick)
        QTest::mouseDClick(control<QListWidget>("ListBox1")->viewport(), Qt::LeftButton, {}, QPoint(40, 40));
    else
        QTest::mouseClick(control("BitBtn2"), Qt::LeftButton);

    // Join without a selection ends in one box naming index -1. The checks after it make sure that
    // the failed join changed nothing: no room name, the caption of the start, an empty transcript
    // and a stopped timer.
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Quillo"));
    QCOMPARE(boxes.seen()[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen()[0].text, QStringLiteral("List index out of bounds (-1)"));
    QVERIFY(mainWindow()->session()->RoomName().isEmpty());
    QCOMPARE(control<QGroupBox>("GroupBox2")->title(), QStringLiteral("Room Name: [ ]"));
    QVERIFY(control<QPlainTextEdit>("Memo1")->toPlainText().isEmpty());
    QVERIFY(!form->findChild<QTimer *>(QStringLiteral("Timer1"))->isActive());
}

void TestMainWindow::doubleClickJoinsItemUnderPointer_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<QByteArray>("joined");

    QTest::newRow("left button joins") << Qt::LeftButton << QByteArray("gamma");
    QTest::newRow("right button does nothing") << Qt::RightButton << QByteArray();
}

void TestMainWindow::doubleClickJoinsItemUnderPointer()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(QByteArray, joined);

    ScriptedServer server;
    server.route("/rooms.txt", Reply::text("alpha\nbeta\ngamma\n"));
    const auto form = showMainWindow(server.address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    auto *list = control<QListWidget>("ListBox1");
    // Pins the height of a row as well, which depends on the font and the list's item layout.
    QCOMPARE(list->visualItemRect(list->item(0)).height(), 13);

    // Connect has selected alpha, so a join of gamma can only come from the item under the pointer
    // and not from the old selection.
    const QPoint onGamma = list->visualItemRect(list->item(2)).center();
    QTest::mouseDClick(list->viewport(), button, {}, onGamma);

    QCOMPARE(mainWindow()->session()->RoomName(), joined);
    QCOMPARE(control<QGroupBox>("GroupBox2")->title(),
             joined.isEmpty() ? QStringLiteral("Room Name: [ ]") : QStringLiteral("Room Name: [gamma]"));
    QCOMPARE(form->findChild<QTimer *>(QStringLiteral("Timer1"))->isActive(), !joined.isEmpty());
}

void TestMainWindow::selectionStaysOnNonEmptyList_data()
{
    QTest::addColumn<QString>("action");

    QTest::newRow("Ctrl+click on the selected room") << "ctrl-click";
    QTest::newRow("Ctrl+Space on the selected room") << "ctrl-space";
    QTest::newRow("click below the last room") << "click-below";
}

// Rooms on screen and none selected made Join fail with the empty list's
// index error.
void TestMainWindow::selectionStaysOnNonEmptyList()
{
    QFETCH(QString, action);

    ScriptedServer server;
    server.route("/rooms.txt", Reply::text("alpha\nbeta\n"));
    const auto form = showMainWindow(server.address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    auto *list = control<QListWidget>("ListBox1");
    // Connect left alpha selected. Ctrl with a click or with Space would normally toggle it off,
    // and a click on empty space would normally clear the selection.
    const QPoint onAlpha = list->visualItemRect(list->item(0)).center();
    if (action == QLatin1String("ctrl-click")) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, onAlpha);
    } else if (action == QLatin1String("ctrl-space")) {
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Space, Qt::ControlModifier);
    } else {
        // Two rows of about 13 pixels end near 26, so 100 is well below beta yet still inside the
        // list, which is 145 high.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(onAlpha.x(), 100));
    }

    QCOMPARE(list->selectedItems().size(), 1);
    // Pressing Join afterwards shows that the kept selection is usable: no index error, and the
    // room is still alpha.
    BoxWatcher boxes;
    QTest::mouseClick(control("BitBtn2"), Qt::LeftButton);
    QVERIFY(boxes.seen().isEmpty());
    QCOMPARE(mainWindow()->session()->RoomName(), QByteArray("alpha"));
}

void TestMainWindow::enterOnFocusedButtonClicksIt()
{
    ScriptedServer server;
    server.route("/rooms.txt", Reply::text("lobby\n"));
    const auto form = showMainWindow(server.address());
    QCOMPARE(QApplication::focusWidget(), control("BitBtn1"));
    // Return is the main key and Enter, with the keypad modifier, the one on the keypad. Each must
    // click the focused button, so one is tried on Connect and the other on Join.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(settled());
    QCOMPARE(roomList(), QStringList{"lobby"});

    control("BitBtn2")->setFocus();
    QTest::keyClick(control("BitBtn2"), Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(mainWindow()->session()->RoomName(), QByteArray("lobby"));
}

// The spoken names leave out the colon that the visible labels carry: "Server:" on screen is read
// as "Server".
void TestMainWindow::accessibleNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("spoken");

    QTest::newRow("server box") << "Edit2" << "Server";
    QTest::newRow("nickname box") << "Edit3" << "Nickname";
    QTest::newRow("Connect") << "BitBtn1" << "Connect";
    QTest::newRow("room list") << "ListBox1" << "Rooms";
    QTest::newRow("Join") << "BitBtn2" << "Join";
    QTest::newRow("Create New") << "BitBtn3" << "Create New";
    QTest::newRow("transcript") << "Memo1" << "Transcript";
    QTest::newRow("say box") << "Edit1" << "Say";
    QTest::newRow("rooms frame") << "GroupBox1" << "Rooms";
    QTest::newRow("room view frame") << "GroupBox2" << "Room Name: [ ]";
}

// What a screen reader reads for each control.
void TestMainWindow::accessibleNames()
{
    QFETCH(QString, name);
    QFETCH(QString, spoken);

    const auto form = showMainWindow("127.0.0.1:8040");
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(control(name.toLatin1().constData()));
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), spoken);
    // Each control needs a description too, but its wording is left open.
    QVERIFY(!accessible->text(QAccessible::Description).isEmpty());
}

// The idle window lets go of fontconfig's rules: a font chosen afterwards
// must read them again, not meet a released set-up (or crash).
void TestMainWindow::fontsChosenAfterIdleRelease()
{
    ScriptedServer server;
    server.route("/rooms.txt", Reply::text("lobby\r\n"));
    const auto form = showMainWindow(server.address());
    auto *idle = form->findChild<quillo::ui::IdleMemory *>(QStringLiteral("IdleMemory"));
    QVERIFY(idle);
    // The spy is set up before the click, so a release that comes early is still counted. wait()
    // gives up after its default of five seconds and fails the test.
    QSignalSpy released(idle, &quillo::ui::IdleMemory::released);
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(released.wait());

    // Family, size and style differ from those the window uses, so the font has to be looked up
    // anew after the release.
    QFont unseen(QStringLiteral("Serif"), 23, QFont::Bold, true);
    const QFontInfo chosen(unseen);
    QVERIFY(!chosen.family().isEmpty());
    QVERIFY(chosen.bold());
    QVERIFY(QFontMetrics(unseen).horizontalAdvance(QStringLiteral("lobby")) > 0);
    // Painting the window into a pixmap makes its own controls draw their text again after the
    // release.
    QVERIFY(!form->grab().isNull());
}

void TestMainWindow::closingFreesWindowAndSendsNothing()
{
    ScriptedServer server;
    server.route("/rooms.txt", Reply::text("lobby\n"));
    auto form = showMainWindow(server.address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    QTest::mouseClick(control("BitBtn2"), Qt::LeftButton);
    // Drops the room list request from the record, so whatever is found at the end was sent after
    // the join.
    server.clearRequests();

    // Ownership is given up because the window has to delete itself on close; a unique_ptr still
    // holding it would delete it a second time. The QPointer turns null when the window is gone,
    // which is what the test waits for.
    QPointer<TForm1> window = form.release();
    window->close();
    QTRY_VERIFY(window.isNull());
    QTest::qWait(300); // past the first tick the joined window would have had
    QVERIFY(server.requests().isEmpty());
}

// scripts/run.sh ends the client with SIGTERM, which killed it where it
// stood and left its held request's file of chat lines behind.
void TestMainWindow::stopSignalClosesWindow()
{
    ScriptedServer server;
    // The server takes the request and does not answer, so the window is stopped with a request
    // still open.
    server.route("/rooms.txt", Reply::silent());
    // Released for the same reason as in the test above: closing must free the window.
    QPointer<TForm1> window = showMainWindow(server.address()).release();
    quillo::ui::closeOnStopSignals(window);
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    // Waits for the request to arrive rather than for settled(), since no reply will ever end it.
    QTRY_COMPARE(server.requests().size(), 1);

    ::raise(SIGTERM);
    // Reaching this line already shows that the signal was caught, as SIGTERM by default ends the
    // process. The close itself may need the event loop, which the waiting check keeps running.
    QTRY_VERIFY(window.isNull());
}

void TestMainWindow::fullStop_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    // The rows follow character codes: ")" is 0x29 and comes before "." at 0x2E, so nothing is
    // added, while "?" at 0x3F comes after it and gets a stop.
    QTest::newRow("closing bracket sorts before the stop") << "List index out of bounds (-1)"
                                                           << "List index out of bounds (-1)";
    QTest::newRow("letter gets a stop") << "Disk full" << "Disk full.";
    QTest::newRow("stop is not doubled") << "Done." << "Done.";
    QTest::newRow("question mark sorts after the stop") << "Why?" << "Why?.";
    QTest::newRow("empty text stays empty") << "" << "";
}

void TestMainWindow::fullStop()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(quillo::ui::withFullStop(text), shown);
}

// Supplies main() with the QApplication that the widgets need. The moc output is included because
// the Q_OBJECT class is defined in a .cpp file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
