#include "transcriptview.h"

#include <QFontMetricsF>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillo::ui {
namespace {

bool isUtf8Continuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

QString notShownMark(qsizetype bytes)
{
    return QStringLiteral(" [\u2026 %1 bytes not shown]").arg(bytes);
}

// The plain text layout puts every row of a block where the block starts,
// and reads no block format: a hanging indent set with QTextBlockFormat
// (a left margin and a negative text indent) is ignored. This layout lays
// out each block itself as it comes into sight, its first row as the plain
// layout would, the others narrower and to the right by the indent. A block
// that the plain layout laid out meanwhile (it does so on a few paths of
// its own, e.g. an edit within one block) is laid out again.
class HangingIndentLayout final : public QPlainTextDocumentLayout
{
public:
    HangingIndentLayout(QTextDocument *document, int indentChars)
        : QPlainTextDocumentLayout(document), indentChars(indentChars)
    {
    }

    QRectF blockBoundingRect(const QTextBlock &block) const override
    {
        if (block.isValid()) {
            QTextLayout *layout = block.layout();
            const qreal margin = document()->documentMargin();
            const bool plain = layout->lineCount() > 1 && layout->lineAt(1).x() <= margin;
            if (layout->lineCount() == 0 || plain)
                const_cast<HangingIndentLayout *>(this)->layOut(block, *layout, margin);
        }
        // Lays the block out the plain way when this layout did not.
        return QPlainTextDocumentLayout::blockBoundingRect(block);
    }

protected:
    // A change within one block (a one-line transcript replaced, a block
    // highlighted) would have the plain layout lay the block out its way,
    // only for this one to do it again: one long wrapped line costs tens of
    // milliseconds each time. It is laid out here once, and the views told
    // as the plain layout tells them.
    void documentChanged(int from, int charsRemoved, int charsAdded) override
    {
        QTextDocument *doc = document();
        const int blocks = doc->blockCount();
        const QTextBlock block = doc->findBlock(from);
        const bool withinOneBlock = blocks == knownBlocks && block.isValid() && block.length() > 0
                                    && block == doc->findBlock(std::max(0, from + charsRemoved + charsAdded - 1));
        knownBlocks = blocks;
        QTextLayout *layout = withinOneBlock ? block.layout() : nullptr;
        const qreal heightBefore = layout && layout->lineCount() > 0 ? layout->boundingRect().height() : -1;
        if (!layout || !layOut(block, *layout, doc->documentMargin())) {
            QPlainTextDocumentLayout::documentChanged(from, charsRemoved, charsAdded);
            return;
        }
        if (layout->boundingRect().height() == heightBefore)
            emit updateBlock(block);
        else
            emit update(QRectF(0., -doc->documentMargin(), 1000000000., 1000000000.));
    }

private:
    // Lays `block` out with the hanging indent; false where the view's
    // width is not known yet, or lines do not wrap.
    bool layOut(const QTextBlock &block, QTextLayout &layout, qreal margin)
    {
        const QTextOption option = document()->defaultTextOption();
        // The width the view gives its rows: that of a row laid out before,
        // else the frame's, which the plain layout reports as the view's text
        // width while lines wrap (no row is wider).
        const qreal width = layout.lineCount() > 0 ? layout.lineAt(0).width()
                                                   : frameBoundingRect(nullptr).width() - 2 * margin;
        if (width <= 0 || option.wrapMode() == QTextOption::NoWrap
            || option.flags().testFlag(QTextOption::AddSpaceForLineAndParagraphSeparators))
            return false;
        const qreal spaceWidth = QFontMetricsF(document()->defaultFont()).horizontalAdvance(QLatin1Char(' '));
        // Never so wide that the rest has no room: at most half the row.
        const qreal indent = std::min(indentChars * spaceWidth, width / 2);
        const int linesBefore = document()->lineCount();
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            const qreal x = line.lineNumber() == 0 ? 0 : indent;
            line.setLeadingIncluded(true);
            line.setLineWidth(width - x);
            line.setPosition(QPointF(margin + x, y));
            y += line.height();
            if (line.leading() < 0)
                y += std::ceil(line.leading());
        }
        layout.endLayout();
        // The view scrolls by rows: it counts them from the blocks.
        QTextBlock(block).setLineCount(block.isVisible() ? layout.lineCount() : 0);
        if (document()->lineCount() != linesBefore)
            emit documentSizeChanged(documentSize());
        return true;
    }

    int indentChars;
    // The document's blocks at the last change, as the plain layout counts them.
    int knownBlocks = 1;
};

} // namespace

QString shownText(QByteArrayView transcript, qsizetype longestLine)
{
    // No line can be too long: the usual transcript, converted at once.
    if (transcript.size() <= longestLine)
        return QString::fromLocal8Bit(transcript);
    QString shown;
    qsizetype converted = 0; // the bytes before this are in `shown`
    qsizetype lineStart = 0;
    const char *const bytes = transcript.data();
    const qsizetype size = transcript.size();
    while (lineStart < size) {
        const void *lf = std::memchr(bytes + lineStart, '\n', size_t(size - lineStart));
        qsizetype lineEnd = lf ? static_cast<const char *>(lf) - bytes : size;
        const qsizetype next = lf ? lineEnd + 1 : size;
        if (lineEnd > lineStart && bytes[lineEnd - 1] == '\r')
            --lineEnd;
        if (lineEnd - lineStart > longestLine) {
            qsizetype cut = lineStart + longestLine;
            for (int back = 0; back < 3 && cut > lineStart && isUtf8Continuation(bytes[cut]); ++back)
                --cut;
            shown += QString::fromLocal8Bit(transcript.sliced(converted, cut - converted));
            shown += notShownMark(lineEnd - cut);
            converted = lineEnd;
        }
        lineStart = next;
    }
    shown += QString::fromLocal8Bit(transcript.sliced(converted));
    return shown;
}

qsizetype shownFrom(QByteArrayView transcript, qsizetype mostBytes)
{
    const qsizetype size = transcript.size();
    if (size <= mostBytes)
        return 0;
    // The first line to show starts after an LF at `size - mostBytes - 1` or
    // later, unless that LF ends the text.
    const qsizetype lf = transcript.indexOf('\n', size - mostBytes - 1);
    if (lf >= 0 && lf + 1 < size)
        return lf + 1;
    return transcript.lastIndexOf('\n', size - 2) + 1;
}

QString earlierNotShownMark(qsizetype bytes)
{
    return QStringLiteral("[\u2026 %1 earlier bytes not shown]\r\n").arg(bytes);
}

void hangWrappedLines(QPlainTextEdit *view, int indentChars)
{
    // A view takes its layout with its document: one set on the document
    // it has would leave the view holding the old one.
    auto *document = new QTextDocument(view);
    document->setDocumentLayout(new HangingIndentLayout(document, indentChars));
    document->setDefaultFont(view->font());
    view->setDocument(document);
}

} // namespace quillo::ui
