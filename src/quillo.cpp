#include "chat.h"
#include "startupprobe.h"
#include "stopsignals.h"

#include <QApplication>
#include <QHash>
#include <QIcon>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

#include <functional>

#include <iterator>

namespace {

// The application's icon in every size that the desktop installs, so the
// window system picks a sharp one at any scale. A size is read when it is
// first asked for: X asks for them all once the window shows, other window
// systems may never ask. Each is read as the PNG it is, because a QIcon of
// files would read all of them at start, after loading every image format
// plugin there is to ask whether it reads them.
class ApplicationIconEngine : public QIconEngine
{
public:
    QIconEngine *clone() const override { return new ApplicationIconEngine(*this); }
    QString key() const override { return QStringLiteral("quillo-application"); }

    QList<QSize> availableSizes(QIcon::Mode = QIcon::Normal, QIcon::State = QIcon::Off) override
    {
        QList<QSize> sizes;
        for (const int side : kSides)
            sizes.append(QSize(side, side));
        return sizes;
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const int side = sideFor(size);
        return QSize(side, side).scaled(size, Qt::KeepAspectRatio).boundedTo(QSize(side, side));
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const int side = sideFor(size);
        QPixmap &image = images[side];
        if (image.isNull()) {
            QImageReader reader(QStringLiteral(":/icons/quillo-%1.png").arg(side), "png");
            reader.setAutoDetectImageFormat(false);
            image = QPixmap::fromImageReader(&reader);
        }
        if (image.isNull() || (image.width() <= size.width() && image.height() <= size.height()))
            return image;
        return image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        const QPixmap image = pixmap(rect.size() * ratio, mode, state);
        QRect target(QPoint(), (QSizeF(image.size()) / ratio).toSize());
        target.moveCenter(rect.center());
        painter->drawPixmap(target, image);
    }

private:
    static constexpr int kSides[] = {16, 22, 24, 32, 48, 64, 128, 256};

    // The smallest installed size that covers `size`, or the largest.
    static int sideFor(const QSize &size)
    {
        for (const int side : kSides)
            if (side >= size.width() && side >= size.height())
                return side;
        return kSides[std::size(kSides) - 1];
    }

    QHash<int, QPixmap> images;
};

// Runs `then` from the event loop once `window` has first painted.
class AfterFirstPaint : public QObject
{
public:
    AfterFirstPaint(QWidget *window, std::function<void()> then)
        : QObject(window)
        , then(std::move(then))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                then();
                deleteLater();
            });
        }
        return false;
    }

private:
    std::function<void()> then;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Settings and the fallback folder for result files live under these names.
    QApplication::setOrganizationName(QStringLiteral("Vorlane"));
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    // Ties the window to quillo.desktop, whose icon and name the desktop shows.
    QGuiApplication::setDesktopFileName(QStringLiteral("quillo"));
    // The window frees itself, and so its session, when it is closed.
    auto *Form1 = new TForm1;
    quillo::ui::closeOnStopSignals(Form1);
    // Ends the program at the first paint when the start-up benchmark runs it.
    quillo::watchFirstPaint(Form1);
    // The icon goes to the window system once the window has shown: X takes
    // every size at once, some 360 KiB of pixels decoded from their PNGs,
    // which would hold up the window's first appearance by some 15 ms. The
    // desktop's menu and task list take the icon from quillo.desktop.
    new AfterFirstPaint(Form1, [] { QApplication::setWindowIcon(QIcon(new ApplicationIconEngine)); });
    Form1->show();
    const QPointer<TForm1> window = Form1;
    const int status = app.exec();
    // Gone already when it closed; its session's temporary files go with it.
    delete window;
    return status;
}
