// The client's main window, as the program builds it, in a real X window:
// Connect to SERVER, Join "lobby", then print where the view painted the
// rows of the line that holds TEXT, and where TEXT itself starts, as read
// from the view's own layout. With SHORT, also where the row of the line
// that holds SHORT starts (a line that fits). Its result files land next to
// the program.
//
// Prints one line: {"rows": [x, ...], "text": x, "short": x}
//
// Usage: transcript_rows SERVER TEXT SHORT
#include "chat.h"
#include "uitest.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <cstdio>

using namespace quillo::test;

namespace {

QTextBlock blockHolding(const QPlainTextEdit *view, const QString &text)
{
    for (QTextBlock block = view->document()->firstBlock(); block.isValid(); block = block.next())
        if (block.text().contains(text))
            return block;
    return {};
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Vorlane"));
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SERVER TEXT SHORT\n", argv[0]);
        return 2;
    }
    const QString text = QString::fromUtf8(argv[2]);
    const QString shortText = QString::fromUtf8(argv[3]);
    const auto form = connectedToLobby(argv[1]);
    if (!QTest::qWaitForWindowExposed(form.get()))
        return 1;
    auto *view = form->findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    if (!QTest::qWaitFor([&] { return blockHolding(view, text).isValid(); })) {
        std::fprintf(stderr, "transcript_rows: the view never showed the line\n");
        return 1;
    }
    view->viewport()->repaint();
    const QTextBlock block = blockHolding(view, text);
    const QTextLayout *layout = block.layout();
    QString rows;
    for (int row = 0; row < layout->lineCount(); ++row)
        rows += (row ? QStringLiteral(", ") : QString()) + QString::number(layout->lineAt(row).x());
    const int at = int(block.text().indexOf(text));
    const QTextBlock shortBlock = blockHolding(view, shortText);
    std::printf("{\"rows\": [%s], \"text\": %g, \"short\": %g}\n", qPrintable(rows),
                layout->lineForTextPosition(at).cursorToX(at), shortBlock.layout()->lineAt(0).x());
    return 0;
}
