#include "chat.h"

#include "controls.h"
#include "newroom.h"
#include "reports.h"

#include "net/requests.h"
#include "net/resultfiles.h"
#include "net/transfer.h"
#include "net/urlencode.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QStyledItemDelegate>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>

QByteArray RoomName;
TForm1 *Form1 = nullptr;

namespace {

using namespace quillo;
using ui::control;
using ui::label;
using ui::paintButtonFace;
using ui::pixelFont;

constexpr int kFirstPollDelay = 100;
constexpr int kPollPeriod = 10'000;
constexpr int kCacheBusterRange = 1'000'000;
const QByteArray kLoading = QByteArrayLiteral("Loading...");

std::mt19937 generator;

void Randomize()
{
    generator.seed(static_cast<std::mt19937::result_type>(
        std::chrono::system_clock::now().time_since_epoch().count()));
}

// 0 to n - 1.
int Random(int n)
{
    return std::uniform_int_distribution<int>(0, n - 1)(generator);
}

// Rooms sort alphabetically, "alpha" before "Beta"; names that differ only in
// case keep a fixed order.
class RoomItem : public QListWidgetItem
{
public:
    using QListWidgetItem::QListWidgetItem;

    bool operator<(const QListWidgetItem &other) const override
    {
        const int order = QString::compare(text(), other.text(), Qt::CaseInsensitive);
        return order != 0 ? order < 0 : text() < other.text();
    }
};

// Reports every double click, also on the empty part of the list, once the
// list has selected the item under the pointer.
class RoomList : public QListWidget
{
public:
    using QListWidget::QListWidget;

    std::function<void()> onDoubleClick;

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        QListWidget::mouseDoubleClickEvent(event);
        if (onDoubleClick)
            onDoubleClick();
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

// Reading the selection of an empty or unselected list fails like reading
// past the end of any list.
QString selectedText(const QListWidget *list)
{
    const QList<QListWidgetItem *> selected = list->selectedItems();
    if (selected.isEmpty())
        throw std::out_of_range("List index out of bounds (-1)");
    return selected.first()->text();
}

// A group box caption takes "&" as a shortcut mark; a room name shows as is.
QString literalCaption(const QString &text)
{
    QString caption = text;
    return caption.replace(QLatin1Char('&'), QLatin1String("&&"));
}

} // namespace

TForm1::TForm1(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quillo"));
    setFixedSize(540, 474);
    setFont(pixelFont(QStringLiteral("Tahoma"), 11, QFont::SansSerif));
    paintButtonFace(this, QPalette::Window);
    createControls();
}

TForm1::~TForm1()
{
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::createControls()
{
    Label2 = label(this, "Label2", {8, 9, 36, 13}, QStringLiteral("Server:"));
    Edit2 = control<QLineEdit>(this, "Edit2", {50, 7, 121, 21}, QStringLiteral("127.0.0.1:8040"));
    Label3 = label(this, "Label3", {245, 9, 49, 13}, QStringLiteral("Nickname:"));
    Edit3 = control<QLineEdit>(this, "Edit3", {303, 7, 121, 21});
    BitBtn1 = control<QPushButton>(this, "BitBtn1", {440, 3, 81, 25}, QStringLiteral("Connect"));

    GroupBox1 = control<QGroupBox>(this, "GroupBox1", {8, 34, 524, 169}, QStringLiteral("Rooms"));
    auto *rooms = control<RoomList>(GroupBox1, "ListBox1", {9, 16, 417, 145});
    rooms->onDoubleClick = [this] { ListBox1DblClick(); };
    ListBox1 = rooms;
    ListBox1->setSortingEnabled(true);
    ListBox1->setUniformItemSizes(true);
    ListBox1->setItemDelegate(new FixedRowHeight(13, ListBox1));
    ListBox1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    paintButtonFace(ListBox1, QPalette::Base);
    BitBtn2 = control<QPushButton>(GroupBox1, "BitBtn2", {432, 17, 81, 25}, QStringLiteral("Join"));
    BitBtn2->setEnabled(false);
    BitBtn3 = control<QPushButton>(GroupBox1, "BitBtn3", {432, 48, 81, 25}, QStringLiteral("Create New"));
    BitBtn3->setEnabled(false);

    GroupBox2 = control<QGroupBox>(this, "GroupBox2", {8, 209, 524, 257}, QStringLiteral("Room Name: [ ]"));
    Memo1 = control<QPlainTextEdit>(GroupBox2, "Memo1", {9, 16, 504, 207});
    Memo1->setReadOnly(true);
    Memo1->setUndoRedoEnabled(false);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setFont(pixelFont(QStringLiteral("Courier New"), 13, QFont::TypeWriter));
    paintButtonFace(Memo1, QPalette::Base);
    Label1 = label(GroupBox2, "Label1", {14, 229, 22, 13}, QStringLiteral("Say:"));
    Edit1 = control<QLineEdit>(GroupBox2, "Edit1", {42, 227, 471, 21});
    Edit1->setEnabled(false);
    Edit1->installEventFilter(this);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(kFirstPollDelay);

    setTabOrder(BitBtn1, Edit2);
    setTabOrder(Edit2, Edit3);
    setTabOrder(Edit3, ListBox1);
    setTabOrder(ListBox1, BitBtn2);
    setTabOrder(BitBtn2, BitBtn3);
    setTabOrder(BitBtn3, Memo1);
    setTabOrder(Memo1, Edit1);
    BitBtn1->setFocus();

    connect(BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TForm1::BitBtn2Click);
    connect(BitBtn3, &QPushButton::clicked, this, &TForm1::BitBtn3Click);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
}

bool TForm1::GetInetFile(const QByteArray &url, const QString &fileName)
{
    return net::GetInetFile(url, fileName);
}

QByteArray TForm1::serverName() const
{
    return Edit2->text().toLocal8Bit();
}

void TForm1::BitBtn1Click()
{
    ui::atHandlerEdge([this] {
        const QString path = net::resultPath(net::kRoomListFile);
        const QByteArray url = net::roomListUrl(serverName(), Random(kCacheBusterRange));
        ui::guardedStage([&] {
            if (GetInetFile(url, path)) {
                showRooms(net::readLines(path));
                if (ListBox1->count() > 0)
                    ListBox1->setCurrentRow(0);
                BitBtn2->setEnabled(true);
                BitBtn3->setEnabled(true);
                QApplication::beep();
            }
        });
    });
}

void TForm1::showRooms(const QList<QByteArray> &lines)
{
    ListBox1->clear();
    for (const QByteArray &line : lines)
        ListBox1->addItem(new RoomItem(QString::fromLocal8Bit(line)));
}

void TForm1::BitBtn2Click()
{
    ui::atHandlerEdge([this] {
        RoomName = selectedText(ListBox1).toLocal8Bit();
        GroupBox2->setTitle(literalCaption(QStringLiteral("Room Name: [%1]").arg(QString::fromLocal8Bit(RoomName))));
        Memo1->clear();
        Memo1->appendPlainText(QString::fromLatin1(kLoading));
        shownTranscript = kLoading;
        // Starting an active timer would restart it; a later Join waits for
        // the next regular tick.
        if (!Timer1->isActive())
            Timer1->start();
    });
}

void TForm1::ListBox1DblClick()
{
    BitBtn2Click();
}

void TForm1::BitBtn3Click()
{
    ui::atHandlerEdge([this] {
        auto dialog = std::make_unique<TForm2>(this);
        Form2 = dialog.get();
        dialog->exec();
        Form2 = nullptr;
    });
}

void TForm1::Timer1Timer()
{
    if (polling)
        return;
    const QScopedValueRollback busy(polling, true);
    ui::atHandlerEdge([this] {
        // Setting the interval of an active timer restarts it, so only the
        // first tick, still at the start-up delay, changes it.
        if (Timer1->interval() != kPollPeriod)
            Timer1->setInterval(kPollPeriod);
        const QString path = net::resultPath(net::kTranscriptFile);
        const QByteArray url = net::transcriptUrl(serverName(), RoomName, Random(kCacheBusterRange));
        ui::guardedStage([&] {
            if (GetInetFile(url, path)) {
                showTranscript(net::readText(path));
                moveCaretToEnd();
                Edit1->setEnabled(true);
            }
        });
    });
}

void TForm1::showTranscript(const QByteArray &text)
{
    if (text == shownTranscript)
        return;
    // A transcript mostly grows by the lines said since the last poll: adding
    // only those spares converting and laying out megabytes already shown.
    const bool grown = shownTranscript.endsWith("\r\n") && text.startsWith(shownTranscript);
    QByteArray added = grown ? text.sliced(shownTranscript.size()) : text;
    added.replace("\r\n", "\n");
    if (grown) {
        QTextCursor end(Memo1->document());
        end.movePosition(QTextCursor::End);
        end.insertText(QString::fromLocal8Bit(added));
    } else {
        Memo1->setPlainText(QString::fromLocal8Bit(added));
    }
    shownTranscript = text;
}

void TForm1::moveCaretToEnd()
{
    QTextCursor caret = Memo1->textCursor();
    caret.movePosition(QTextCursor::End);
    Memo1->setTextCursor(caret);
}

void TForm1::Edit1KeyDown(QKeyEvent *event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
        return;
    ui::atHandlerEdge([this] {
        const QByteArray line = "<" + Edit3->text().toLocal8Bit() + "> " + Edit1->text().toLocal8Bit();
        const QByteArray encoded = net::UrlEncode(line);
        Edit1->clear();
        const QString path = net::resultPath(net::kSayFile);
        const QByteArray url = net::sayUrl(serverName(), RoomName, encoded);
        ui::guardedStage([&] {
            if (GetInetFile(url, path))
                Timer1Timer();
        });
    });
}

void TForm1::FormShow()
{
    Randomize();
    Edit3->setText(QStringLiteral("Guest") + QString::number(Random(10'000)));
}

void TForm1::FormClose()
{
    setAttribute(Qt::WA_DeleteOnClose);
}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    if (!shownBefore) {
        shownBefore = true;
        ui::centreOnScreen(this);
    }
    FormShow();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    FormClose();
    QWidget::closeEvent(event);
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Edit1 && event->type() == QEvent::KeyPress)
        Edit1KeyDown(static_cast<QKeyEvent *>(event));
    return QWidget::eventFilter(watched, event);
}
