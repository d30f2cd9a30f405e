/*
 * Searches the transcript on a worker thread and lists the latest matching lines in a dialog. A
 * search takes a snapshot of the text together with its line end; the worker walks it in pieces
 * that end at line breaks and returns line numbers counted from the snapshot's start. Back on the
 * dialog's thread these become the view's serials, by which a chosen row is marked and scrolled
 * to. Each search has a stop flag of its own: a newer search or the destructor sets it, and the
 * result of a stopped search is dropped.
 */
#include "finddialog.h"

#include "controls.h"
#include "transcripthighlight.h"

#include "net/transcript.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QStringMatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quillo::ui {
namespace {

// Text decoded and searched at a time.
constexpr qsizetype kPieceBytes = 1024 * 1024;
// What a listed line shows of a long line.
constexpr qsizetype kListedCharacters = 300;

qint64 breaksIn(const QString &text, qsizetype from, qsizetype to)
{
    return std::count(text.cbegin() + from, text.cbegin() + to, u'\n');
}

bool isAscii(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

// Bytes outside A to Z stay as they are and the length never changes, so an offset in the lowered
// copy is the same offset in the original.
char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

// Where the piece that starts at `start` ends: after a line break, so that a
// line is never split between two pieces.
qsizetype pieceEnd(QByteArrayView text, qsizetype start)
{
    const qsizetype end = std::min(text.size(), start + kPieceBytes);
    if (end == text.size())
        return end;
    // Looks from the piece's last byte, so a break exactly there ends the piece at once; otherwise
    // the piece grows to the end of the line it would have cut. A last line without a break takes
    // the rest of the text.
    const qsizetype lf = text.indexOf('\n', end - 1);
    return lf < 0 ? text.size() : lf + 1;
}

void keep(FoundLines &found, FoundLine line, qsizetype mostKept)
{
    ++found.matching;
    found.latest.push_back(std::move(line));
    if (qsizetype(found.latest.size()) > mostKept)
        found.latest.pop_front();
}

// A match found in the bytes: only its line is decoded, as far as the list
// shows it.
void keepBytes(FoundLines &found, qint64 line, QByteArrayView bytes, qsizetype mostKept)
{
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    // In UTF-8, 1200 bytes always give more than 300 UTF-16 units, so a character cut at the byte
    // limit falls in the part truncated next.
    QString text = QString::fromLocal8Bit(bytes.first(std::min(bytes.size(), 4 * kListedCharacters)));
    text.truncate(kListedCharacters);
    keep(found, {line, text}, mostKept);
}

// A needle that matches byte for byte: an exact one, or an ASCII one ignoring
// ASCII case. Most of the text is then never decoded.
FoundLines findBytes(QByteArrayView text, const QString &needle, Qt::CaseSensitivity sensitivity,
                     qsizetype mostKept, const std::atomic_bool &stop)
{
    FoundLines found;
    const bool folding = sensitivity == Qt::CaseInsensitive;
    QByteArray pattern = needle.toLocal8Bit();
    if (folding)
        std::transform(pattern.begin(), pattern.end(), pattern.begin(), lowerAscii);
    std::vector<char> lowered;
    qint64 line = 0; // the line at the start of the piece
    for (qsizetype start = 0; start < text.size();) {
        // The flag is read once a piece, so a stopped search ends after the piece at hand.
        if (stop)
            return {};
        const qsizetype end = pieceEnd(text, start);
        const size_t size = size_t(end - start);
        const char *const piece = text.data() + start;
        const char *searched = piece;
        if (folding) {
            // One buffer serves every piece, so folding needs memory for about a piece and not for
            // a copy of the whole transcript.
            lowered.resize(size);
            std::transform(piece, piece + size, lowered.begin(), lowerAscii);
            searched = lowered.data();
        }
        size_t counted = 0; // breaks before here are in `line`
        size_t from = 0;
        // An empty needle matches nothing, but the lines are still counted below. The bound on
        // `from` also keeps `size - from` from wrapping, as `from` is size + 1 after a match in a
        // last line without a break.
        while (!pattern.isEmpty() && from < size) {
            const void *hit = memmem(searched + from, size - from, pattern.constData(), size_t(pattern.size()));
            if (!hit)
                break;
            const size_t at = size_t(static_cast<const char *>(hit) - searched);
            // The hit's offset is applied to the original bytes, so the listed line keeps its own
            // case. With no break before the hit, the line starts with the piece.
            const void *lineBreak = memrchr(piece, '\n', at);
            const size_t lineStart = lineBreak ? size_t(static_cast<const char *>(lineBreak) - piece) + 1 : 0;
            // Counts only the breaks since the last match, so each byte of the piece is counted
            // once however many lines match.
            line += std::count(piece + counted, piece + lineStart, '\n');
            counted = lineStart;
            const void *nextBreak = std::memchr(piece + at, '\n', size - at);
            const size_t lineEnd = nextBreak ? size_t(static_cast<const char *>(nextBreak) - piece) : size;
            keepBytes(found, line, QByteArrayView(piece + lineStart, qsizetype(lineEnd - lineStart)), mostKept);
            // Goes on after the whole line, so a line that holds the needle twice is listed once.
            from = lineEnd + 1;
        }
        line += std::count(piece + counted, piece + size, '\n');
        start = end;
    }
    // A last line without a break is a line too: "a\nb" has one break and two lines. showFound
    // relies on this total to work out the serials.
    found.lines = line + (text.isEmpty() || text.endsWith('\n') ? 0 : 1);
    return found;
}

// Any other needle ignoring case: the text is decoded a piece at a time and
// compared as Qt folds case.
FoundLines findDecoded(QByteArrayView text, const QString &needle, Qt::CaseSensitivity sensitivity,
                       qsizetype mostKept, const std::atomic_bool &stop)
{
    FoundLines found;
    const QStringMatcher matcher(needle, sensitivity);
    qint64 line = 0; // the line at the start of the piece
    for (qsizetype start = 0; start < text.size();) {
        if (stop)
            return {};
        const qsizetype end = pieceEnd(text, start);
        // Pieces end at line breaks, so in UTF-8 no character is split between two decodings.
        const QString piece = QString::fromLocal8Bit(text.sliced(start, end - start));
        qsizetype counted = 0; // breaks before here are in `line`
        qsizetype from = 0;
        while (from < piece.size()) {
            const qsizetype hit = matcher.indexIn(piece, from);
            if (hit < 0)
                break;
            const qsizetype lineStart = piece.lastIndexOf(u'\n', hit) + 1;
            line += breaksIn(piece, counted, lineStart);
            counted = lineStart;
            qsizetype lineEnd = piece.indexOf(u'\n', hit);
            if (lineEnd < 0)
                lineEnd = piece.size();
            from = lineEnd + 1;
            const qsizetype shownEnd = lineEnd > lineStart && piece[lineEnd - 1] == u'\r' ? lineEnd - 1 : lineEnd;
            keep(found, {line, piece.sliced(lineStart, std::min(shownEnd - lineStart, kListedCharacters))}, mostKept);
        }
        line += breaksIn(piece, counted, piece.size());
        start = end;
    }
    found.lines = line + (text.isEmpty() || text.endsWith('\n') ? 0 : 1);
    return found;
}

} // namespace

FoundLines findLines(QByteArray transcript, const QString &needle, Qt::CaseSensitivity sensitivity,
                     qsizetype mostKept, const std::atomic_bool &stop)
{
    // An empty needle counts as ASCII, so it goes to findBytes, which matches nothing for it.
    if (sensitivity == Qt::CaseSensitive || isAscii(needle))
        return findBytes(transcript, needle, sensitivity, mostKept, stop);
    return findDecoded(transcript, needle, sensitivity, mostKept, stop);
}

} // namespace quillo::ui

using namespace quillo;

TForm3::TForm3(QWidget *parent, ui::TranscriptHighlighter *view, const net::Transcript &transcript)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      view(view), transcript(transcript)
{
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("Find"));
    setFixedSize(361, 262);
    setFont(ui::pixelFont(QStringLiteral("Tahoma"), 11, QFont::SansSerif));
    ui::paintButtonFace(this, QPalette::Window);

    Label1 = ui::label(this, "Label1", {8, 11, 30, 13}, QStringLiteral("Find:"));
    Edit1 = ui::control<QLineEdit>(this, "Edit1", {44, 8, 228, 21});
    BitBtn1 = ui::control<ui::PushButton>(this, "BitBtn1", {278, 6, 75, 25}, QStringLiteral("Find"));
    // Enter in the edit box presses Find, as this is the dialog's default button.
    BitBtn1->setDefault(true);
    CheckBox1 = ui::control<QCheckBox>(this, "CheckBox1", {44, 34, 120, 17}, QStringLiteral("Match case"));
    Label2 = ui::label(this, "Label2", {8, 58, 345, 13}, QString());
    ListBox1 = ui::control<QListWidget>(this, "ListBox1", {8, 76, 345, 178});
    // Lets the list measure one row for all, which matters with up to 10,000 of them.
    ListBox1->setUniformItemSizes(true);
    ui::paintButtonFace(ListBox1, QPalette::Base);
    Label1->setBuddy(Edit1);
    setTabOrder(Edit1, BitBtn1);
    setTabOrder(BitBtn1, CheckBox1);
    setTabOrder(CheckBox1, ListBox1);
    ui::describe(Edit1, QStringLiteral("Find"), QStringLiteral("The text to look for in the whole transcript"));
    ui::describe(BitBtn1, QStringLiteral("Find"), QStringLiteral("List the lines of the transcript that hold the text"));
    ui::describe(ListBox1, QStringLiteral("Matching lines"),
                 QStringLiteral("Choose a line to see it in the transcript; F3 goes to the next"));

    connect(BitBtn1, &QPushButton::clicked, this, &TForm3::BitBtn1Click);
    connect(ListBox1, &QListWidget::currentRowChanged, this, &TForm3::showMatch);
    // Choosing the line already chosen shows it again, after a poll has
    // moved the view back to its end.
    connect(ListBox1, &QListWidget::itemClicked, this, [this] { showMatch(ListBox1->currentRow()); });
    connect(&watcher, &QFutureWatcher<ui::FoundLines>::finished, this, &TForm3::showFound);
}

TForm3::~TForm3()
{
    // The flag comes first, or the wait would last until the whole transcript was searched. It is
    // null if nothing was ever searched.
    if (stop)
        *stop = true;
    watcher.waitForFinished();
}

void TForm3::BitBtn1Click()
{
    chosen = -1;
    search(Edit1->text(), CheckBox1->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive);
}

void TForm3::search(const QString &text, Qt::CaseSensitivity caseSensitivity)
{
    needle = text;
    sensitivity = caseSensitivity;
    if (stop)
        *stop = true;
    // A new flag rather than the old one reset: the worker just stopped still reads the old one
    // and would run on.
    stop = std::make_shared<std::atomic_bool>(false);
    // Taken together with the text below, since a poll during the search may move the line end on.
    searchedLinesEnd = transcript.linesEnd();
    // The worker holds its own reference to the text (shared, not copied)
    // and to its stop flag, so a poll or a new search never changes what it
    // reads.
    watcher.setFuture(QtConcurrent::run([transcript = transcript.text(), needle = needle, sensitivity = sensitivity,
                                         stop = stop] {
        return ui::findLines(transcript, needle, sensitivity, kMostListed, *stop);
    }));
}

void TForm3::transcriptChanged()
{
    // A hidden dialog, or one that has not searched yet, does no work on a poll.
    if (isVisible() && !needle.isEmpty())
        search(needle, sensitivity);
}

void TForm3::showFound()
{
    // A search that a later one replaced is not shown.
    if (watcher.future().isCanceled() || (stop && *stop) || !watcher.future().isResultReadyAt(0))
        return;
    const ui::FoundLines found = watcher.result();
    const qint64 firstSerial = searchedLinesEnd - found.lines;
    // The choice is remembered by serial, since its row may differ in the new list.
    if (chosen < 0 && ListBox1->currentRow() >= 0)
        chosen = serials.value(ListBox1->currentRow(), -1);
    // Clearing and filling the list would otherwise call showMatch, which drops the mark or
    // scrolls the view at each poll.
    const QSignalBlocker quiet(ListBox1);
    ListBox1->clear();
    serials.clear();
    QStringList texts;
    texts.reserve(qsizetype(found.latest.size()));
    for (const ui::FoundLine &line : found.latest) {
        texts.append(line.text);
        serials.append(firstSerial + line.line);
    }
    ListBox1->addItems(texts);
    const qint64 listed = qint64(found.latest.size());
    if (found.matching == 0)
        Label2->setText(QStringLiteral("No matching lines"));
    else if (listed < found.matching)
        Label2->setText(QStringLiteral("%1 matching lines, the latest %2 listed").arg(found.matching).arg(listed));
    else
        Label2->setText(found.matching == 1 ? QStringLiteral("1 matching line")
                                            : QStringLiteral("%1 matching lines").arg(found.matching));
    // -1 if the chosen line no longer matches or has dropped out of the list; then no row is
    // chosen.
    const qsizetype row = serials.indexOf(chosen);
    if (row >= 0)
        ListBox1->setCurrentRow(int(row));
    chosen = -1;
    emit searched();
}

void TForm3::showMatch(int row)
{
    // The row is -1 when the list has no current line.
    if (row < 0 || row >= serials.size()) {
        view->clearMark();
        return;
    }
    const qint64 serial = serials.at(row);
    view->setMark(serial, ListBox1->item(row)->text(), needle, sensitivity);
    // A line older than the view holds stays in the list only.
    view->scrollTo(serial);
}

void TForm3::FindNext()
{
    // After a change of the text, F3 searches anew instead of stepping through matches of the old
    // needle.
    if (needle.isEmpty() || needle != Edit1->text()) {
        BitBtn1Click();
        return;
    }
    if (ListBox1->count() == 0)
        return;
    // Wraps from the last match to the first: with 3 rows, row 2 leads to 3 % 3 = 0. With none
    // chosen the current row is -1, so the step starts at row 0. The check for an empty list above
    // prevents a division by zero.
    ListBox1->setCurrentRow((ListBox1->currentRow() + 1) % ListBox1->count());
}

void TForm3::hideEvent(QHideEvent *event)
{
    // The mark belongs to the open dialog, so it leaves the view when the dialog is hidden.
    view->clearMark();
    QDialog::hideEvent(event);
}
