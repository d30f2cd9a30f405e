#pragma once

#include "chat.h"
#include "scriptedserver.h"
#include "uitest.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTest>

#include <memory>

// Steps shared by the tests of the chat comforts.
namespace quillo::test {

inline QPlainTextEdit *transcriptView()
{
    return control<QPlainTextEdit>("Memo1");
}

// The main window connected to `server` (which serves "lobby") as `nick`,
// joined to "lobby" and past its first poll.
inline std::unique_ptr<TForm1> joinedLobbyAs(ScriptedServer &server, const QString &nick)
{
    auto form = showMainWindow(server.address());
    control<QLineEdit>("Edit3")->setText(nick);
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    if (!settled())
        qWarning("Connect did not end");
    auto *list = control<QListWidget>("ListBox1");
    list->setCurrentItem(list->findItems(QStringLiteral("lobby"), Qt::MatchExactly).constFirst());
    QTest::mouseClick(control("BitBtn2"), Qt::LeftButton);
    if (!QTest::qWaitFor([] { return control("Edit1")->isEnabled(); }) || !settled())
        qWarning("the first poll did not enable the say box");
    return form;
}

// The lines of the view drawn on the tint of a line that names the user.
inline QStringList highlightedLines()
{
    // The view works out its marks as it paints.
    transcriptView()->viewport()->repaint();
    QStringList lines;
    for (const QTextEdit::ExtraSelection &selection : transcriptView()->extraSelections())
        if (selection.format.boolProperty(QTextFormat::FullWidthSelection))
            lines.append(selection.cursor.document()->findBlock(selection.cursor.selectionStart()).text());
    return lines;
}

} // namespace quillo::test
