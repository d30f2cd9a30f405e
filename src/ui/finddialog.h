#pragma once

#include <QByteArray>
#include <QDialog>
#include <QFutureWatcher>
#include <QList>
#include <QString>

#include <atomic>
#include <deque>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace quillo::net {
class Transcript;
}

namespace quillo::ui {

class TranscriptHighlighter;

struct FoundLine {
    qint64 line = 0; // counted from the transcript's first line, 0 first
    QString text;    // cut to a length a list shows
};

struct FoundLines {
    qint64 matching = 0;     // every line that matched
    qint64 lines = 0;        // the transcript's lines
    std::deque<FoundLine> latest; // the latest matching lines kept, oldest first
};

// The lines of `transcript` (CR LF breaks) that hold `needle`, the latest
// `mostKept` of them with their text. An exact needle, or an ASCII one
// ignoring case, is looked for in the bytes, and only matching lines are
// decoded; any other is compared as Qt folds case, the text decoded a piece
// at a time. Gives up, returning nothing, once `stop` is set.
[[nodiscard]] FoundLines findLines(QByteArray transcript, const QString &needle, Qt::CaseSensitivity sensitivity,
                                   qsizetype mostKept, const std::atomic_bool &stop);

} // namespace quillo::ui

// The Find dialog: searches the whole transcript of the joined room, all
// that its result file holds and not only what the view shows, off the
// window's thread. Choosing a match that the view holds scrolls the view to
// it and marks it, leaving the caret where it is; F3 goes to the next match.
// While it is open the list follows each new transcript. Modeless; owned by
// the main window.
class TForm3 : public QDialog
{
    Q_OBJECT

public:
    // The latest matching lines the list holds; the count covers them all.
    static constexpr qsizetype kMostListed = 10'000;

    // Searches `transcript`, which outlives the dialog.
    TForm3(QWidget *parent, quillo::ui::TranscriptHighlighter *view, const quillo::net::Transcript &transcript);
    ~TForm3() override;

    QLabel *Label1;        // "Find:"
    QLineEdit *Edit1;      // what to find
    QPushButton *BitBtn1;  // Find
    QCheckBox *CheckBox1;  // "Match case"
    QLabel *Label2;        // how many lines match
    QListWidget *ListBox1; // the matching lines, oldest first

    void BitBtn1Click();   // search for Edit1's text
    void FindNext();       // F3: the next match after the chosen one

    // The transcript has changed: an open dialog searches it again at once.
    void transcriptChanged();

    [[nodiscard]] bool searching() const { return watcher.isRunning(); }

signals:
    // A search has finished and the list shows its result.
    void searched();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    void search(const QString &needle, Qt::CaseSensitivity sensitivity);
    void showFound();
    void showMatch(int row);

    quillo::ui::TranscriptHighlighter *view;
    const quillo::net::Transcript &transcript;
    // The search last asked for; empty until Find.
    QString needle;
    Qt::CaseSensitivity sensitivity = Qt::CaseInsensitive;
    qint64 searchedLinesEnd = 0;
    std::shared_ptr<std::atomic_bool> stop;
    QFutureWatcher<quillo::ui::FoundLines> watcher;
    // The view's serial of each listed line.
    QList<qint64> serials;
    // The line chosen before the list was filled again, kept chosen.
    qint64 chosen = -1;
};

