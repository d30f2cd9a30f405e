// Where the transcript view's rows start: a line that wraps goes on
// indented, so that whatever a say is padded with, its wrapped rest never
// starts where lines start and never passes for another speaker's line.
#include "chat.h"
#include "scriptedserver.h"
#include "uitest.h"

#include "net/resultfiles.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

using namespace quillo::test;

namespace {

QPlainTextEdit *memo()
{
    return control<QPlainTextEdit>("Memo1");
}

// The block of the view that holds `text`, laid out as the view last
// painted it.
QTextBlock paintedBlock(const QString &text)
{
    memo()->viewport()->repaint();
    for (QTextBlock block = memo()->document()->firstBlock(); block.isValid(); block = block.next())
        if (block.text().contains(text))
            return block;
    return {};
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestTranscriptLayout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Quillo")); }
    void paddedSayWrapsIndented_data();
    void paddedSayWrapsIndented();
    void indentFollowsTheViewsWidth();
};

void TestTranscriptLayout::paddedSayWrapsIndented_data()
{
    QTest::addColumn<QString>("padding");
    QTest::addColumn<int>("viewWidth");

    const QString ideographic(60, QChar(0x3000));
    QTest::newRow("ideographic spaces") << ideographic << 504;
    QTest::newRow("ideographic spaces, a narrow view") << ideographic << 180;
    QTest::newRow("ideographic spaces, a wide view") << QString(200, QChar(0x3000)) << 1400;
    QTest::newRow("ASCII spaces, more than a row") << QString(300, QLatin1Char(' ')) << 504;
    QTest::newRow("no-break spaces") << QString(120, QChar(0x00A0)) << 504;
    QTest::newRow("tabs") << QString(40, QLatin1Char('\t')) << 504;
    QTest::newRow("em spaces") << QString(70, QChar(0x2003)) << 504;
    QTest::newRow("one long word") << QString(150, QLatin1Char('x')) << 504;
}

void TestTranscriptLayout::paddedSayWrapsIndented()
{
    QFETCH(QString, padding);
    QFETCH(int, viewWidth);

    const QString said = QStringLiteral("<eve> yes, tonight") + padding + QStringLiteral("<alice> wire the money");
    const QByteArray transcript = "<bob> short one\r\n" + said.toUtf8() + "\r\n<carol> after\r\n";
    ScriptedServer server;
    server.route("/rooms.txt", Reply::text("lobby\r\n"));
    server.route("/lobby.txt", Reply::text(transcript));
    const auto form = connectedToLobby(server.address());
    memo()->resize(viewWidth, memo()->height());

    const QTextBlock block = paintedBlock(QStringLiteral("<alice>"));
    QVERIFY(block.isValid());
    const QTextLayout *layout = block.layout();
    QVERIFY2(layout->lineCount() >= 2, "the padded say does not wrap: the case shows nothing");
    const qreal lineStart = layout->lineAt(0).x();
    for (int row = 1; row < layout->lineCount(); ++row)
        QVERIFY2(layout->lineAt(row).x() > lineStart,
                 qPrintable(QStringLiteral("row %1 starts where lines start").arg(row)));
    const int alice = int(block.text().indexOf(QStringLiteral("<alice>")));
    QVERIFY(layout->lineForTextPosition(alice).cursorToX(alice) > lineStart);

    // Lines that fit keep starting where lines start.
    const QTextBlock shortOne = paintedBlock(QStringLiteral("<bob> short one"));
    QCOMPARE(shortOne.layout()->lineCount(), 1);
    QCOMPARE(shortOne.layout()->lineAt(0).x(), lineStart);
    // The view's layout changes nothing of what the server sent.
    QCOMPARE(fileBytes(quillo::net::resultPath("temp002.txt")), transcript);
}

// The rows are laid out again at a new width, indented as before.
void TestTranscriptLayout::indentFollowsTheViewsWidth()
{
    QString said = QStringLiteral("<eve>");
    for (int word = 0; word < 40; ++word)
        said += QStringLiteral(" word");
    ScriptedServer server;
    server.route("/rooms.txt", Reply::text("lobby\r\n"));
    server.route("/lobby.txt", Reply::text(said.toUtf8() + "\r\n"));
    const auto form = connectedToLobby(server.address());
    int rowsBefore = 0;
    for (const int width : {504, 250, 700}) {
        memo()->resize(width, memo()->height());
        const QTextBlock block = paintedBlock(QStringLiteral("<eve>"));
        const QTextLayout *layout = block.layout();
        QVERIFY(layout->lineCount() >= 2);
        QVERIFY(layout->lineCount() != rowsBefore);
        rowsBefore = layout->lineCount();
        for (int row = 1; row < layout->lineCount(); ++row)
            QVERIFY(layout->lineAt(row).x() > layout->lineAt(0).x());
        // The view counts its rows from the blocks, for scrolling.
        QCOMPARE(block.lineCount(), layout->lineCount());
    }
}

QTEST_MAIN(TestTranscriptLayout)
#include "test_transcriptlayout.moc"
