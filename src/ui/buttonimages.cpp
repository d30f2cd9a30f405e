#include "buttonimages.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace quillo::ui {

namespace {

// Each image is painted for every device pixel ratio a screen commonly has,
// so that a screen scaled by 2 gets lines drawn at its own resolution rather
// than an 18-pixel picture blown up.
constexpr qreal kPixelRatios[] = {1.0, 2.0};

QPixmap blankImage(qreal pixelRatio)
{
    QPixmap image(kButtonImageSize * pixelRatio);
    image.setDevicePixelRatio(pixelRatio);
    image.fill(Qt::transparent);
    return image;
}

QPixmap strokeImage(const QPainterPath &shape, const QColor &color, qreal width, qreal pixelRatio)
{
    QPixmap image = blankImage(pixelRatio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(shape);
    return image;
}

// Disabled images are grey outlines with a white shadow, the engraved look of
// a greyed-out glyph.
QIcon iconFor(const QPainterPath &shape, const QColor &color)
{
    QIcon icon;
    for (const qreal ratio : kPixelRatios) {
        icon.addPixmap(strokeImage(shape, color, 3.0, ratio), QIcon::Normal);

        QPixmap disabled = blankImage(ratio);
        QPainter painter(&disabled);
        painter.drawPixmap(1, 1, strokeImage(shape, Qt::white, 1.5, ratio));
        painter.drawPixmap(0, 0, strokeImage(shape, QColor(128, 128, 128), 1.5, ratio));
        painter.end();
        icon.addPixmap(disabled, QIcon::Disabled);
    }
    return icon;
}

} // namespace

QIcon checkMarkIcon()
{
    QPainterPath check;
    check.moveTo(3, 9.5);
    check.lineTo(7, 13.5);
    check.lineTo(15, 4);
    return iconFor(check, QColor(0, 160, 0));
}

QIcon crossIcon()
{
    QPainterPath cross;
    cross.moveTo(4, 4);
    cross.lineTo(14, 14);
    cross.moveTo(14, 4);
    cross.lineTo(4, 14);
    return iconFor(cross, QColor(210, 0, 0));
}

} // namespace quillo::ui
