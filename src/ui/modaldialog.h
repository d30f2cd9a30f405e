#pragma once

#include "buttonimages.h"
#include "controls.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QIcon>
#include <QPushButton>
#include <QString>

namespace quillo::ui {

// A modal dialog's frame: a title bar with the close button alone.
inline constexpr Qt::WindowFlags kModalDialogFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

// Names and titles a modal dialog and gives it the main window's face:
// Tahoma of 11 pixels on the button face.
inline void frameModalDialog(QDialog *dialog, const char *name, const QString &title)
{
    dialog->setObjectName(QLatin1String(name));
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    dialog->setFont(pixelFont(QStringLiteral("Tahoma"), 11, QFont::SansSerif));
    paintButtonFace(dialog, QPalette::Window);
}

// A button of a dialog's button box, named for tests and with its image.
inline QPushButton *boxButton(QDialogButtonBox *buttons, const char *name, const QString &text,
                              QDialogButtonBox::ButtonRole role, const QIcon &icon)
{
    QPushButton *button = buttons->addButton(text, role);
    button->setObjectName(QLatin1String(name));
    button->setIcon(icon);
    button->setIconSize(kButtonImageSize);
    return button;
}

} // namespace quillo::ui
