#pragma once

#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QWidget>

#include <utility>

// Building blocks for windows laid out in code at fixed pixel positions.
namespace quillo::ui {

template <typename Control, typename... Args>
Control *control(QWidget *parent, const char *name, QRect geometry, Args &&...args)
{
    auto *widget = new Control(std::forward<Args>(args)..., parent);
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    return widget;
}

// A label is as wide as its text: where the requested face is missing, the
// substitute may be wider than the layout assumed, and a clipped caption
// ("Nicknam") reads worse than one that reaches a little further right.
inline QLabel *label(QWidget *parent, const char *name, QRect geometry, const QString &text)
{
    auto *caption = control<QLabel>(parent, name, geometry, text);
    caption->resize(std::max(geometry.width(), caption->sizeHint().width()), geometry.height());
    return caption;
}

// What a screen reader says for the control.
inline void describe(QWidget *control, const QString &name, const QString &description)
{
    control->setAccessibleName(name);
    control->setAccessibleDescription(description);
}

// Enter on a focused button clicks it, as Space does. Qt leaves Enter to a
// dialog's default button, and the main window is not a dialog.
class PushButton : public QPushButton
{
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
            click();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};

inline QFont pixelFont(const QString &family, int pixelHeight, QFont::StyleHint hint)
{
    QFont font(family);
    font.setPixelSize(pixelHeight);
    font.setStyleHint(hint);
    return font;
}

// Fills the widget's `role` with the button-face colour.
inline void paintButtonFace(QWidget *widget, QPalette::ColorRole role)
{
    QPalette palette = widget->palette();
    palette.setColor(role, palette.color(QPalette::Button));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

} // namespace quillo::ui
