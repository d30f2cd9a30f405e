#include "mutedialog.h"

#include "buttonimages.h"
#include "centring.h"
#include "controls.h"

#include "net/chatsession.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

using namespace quillo;

namespace {

QPushButton *addButton(QDialogButtonBox *buttons, const char *name, const QString &text,
                       QDialogButtonBox::ButtonRole role, const QIcon &icon)
{
    QPushButton *button = buttons->addButton(text, role);
    button->setObjectName(QLatin1String(name));
    button->setIcon(icon);
    button->setIconSize(ui::kButtonImageSize);
    return button;
}

} // namespace

MuteDialog::MuteDialog(net::ChatSession &session, const QByteArray &account, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      session(session), account(account)
{
    const QString name = QString::fromLocal8Bit(account);
    setObjectName(QStringLiteral("MuteDialog"));
    setWindowTitle(QStringLiteral("Mute %1").arg(name));
    setModal(true);
    setFont(ui::pixelFont(QStringLiteral("Tahoma"), 11, QFont::SansSerif));
    ui::paintButtonFace(this, QPalette::Window);

    minutesLabel = new QLabel(QStringLiteral("&Minutes %1 may not speak:").arg(name), this);
    minutesLabel->setObjectName(QStringLiteral("minutesLabel"));
    minutesLabel->setTextFormat(Qt::PlainText);
    minutesBox = new QSpinBox(this);
    minutesBox->setObjectName(QStringLiteral("minutesBox"));
    minutesBox->setRange(0, kMostMinutes);
    minutesBox->setValue(10);
    minutesBox->setSpecialValueText(QStringLiteral("0 (may speak again)"));
    minutesLabel->setBuddy(minutesBox);
    ui::describe(minutesBox, QStringLiteral("Minutes"),
                 QStringLiteral("How long %1 may not speak; 0 lets %1 speak again").arg(name));

    auto *buttons = new QDialogButtonBox(this);
    muteButton = addButton(buttons, "muteButton", QStringLiteral("Mute"), QDialogButtonBox::AcceptRole,
                           ui::checkMarkIcon());
    muteButton->setDefault(true);
    cancelButton = addButton(buttons, "cancelButton", QStringLiteral("Cancel"), QDialogButtonBox::RejectRole,
                             ui::crossIcon());

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(minutesLabel);
    layout->addWidget(minutesBox);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setMinimumWidth(260);
    minutesBox->setFocus();

    connect(muteButton, &QPushButton::clicked, this, &MuteDialog::muteButtonClick);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    new ui::CentreWhenFramed(this);
}

void MuteDialog::muteButtonClick()
{
    session.mute(account, minutesBox->value());
    accept();
}
