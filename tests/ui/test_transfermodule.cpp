#include "chat.h"
#include "scriptedserver.h"
#include "uitest.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTest>

#include <link.h>

#include <cstring>

using namespace quillo::test;

namespace {

// The module's place beside this program, which is built without it.
QString modulePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/libquillo_transfer.so");
}

// Whether a library whose file name starts with `name` is loaded.
bool loaded(const char *name)
{
    const auto visit = [](dl_phdr_info *info, size_t, void *wanted) -> int {
        const char *path = info->dlpi_name;
        const char *slash = path ? std::strrchr(path, '/') : nullptr;
        const char *file = slash ? slash + 1 : path;
        return file && std::strncmp(file, static_cast<const char *>(wanted), std::strlen(static_cast<const char *>(wanted))) == 0;
    };
    return dl_iterate_phdr(visit, const_cast<char *>(name)) != 0;
}

const QString kFixedText = QStringLiteral("Cannot connect to the server!\nProbably you are not connected to internet or "
                                          "the server is down.\n");

} // namespace

// The windows start without libcurl: the transfer module comes in on the
// first transfer, from beside the program. A module that is missing or will
// not load fails that transfer in the usual box, and the window goes on.
class TestTransferModule : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup() { QFile::remove(modulePath()); }

    void unusableModuleFailsTransfer_data();
    void unusableModuleFailsTransfer();
    void moduleLoadsOnFirstTransfer();
};

void TestTransferModule::initTestCase()
{
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    // Left by a run that was stopped midway.
    QFile::remove(modulePath());
    QVERIFY(!loaded("libcurl"));
}

void TestTransferModule::unusableModuleFailsTransfer_data()
{
    QTest::addColumn<QByteArray>("file"); // what lies where the module belongs; null for nothing
    QTest::addColumn<QString>("reason");

    const QString dir = QCoreApplication::applicationDirPath();
    QDir parent(dir);
    parent.cdUp();
    QTest::newRow("missing") << QByteArray()
                             << QStringLiteral("The transfer module is missing: Quillo looks for it at %1 and "
                                               "%2/lib/quillo/libquillo_transfer.so; reinstall Quillo.")
                                    .arg(modulePath(), parent.path());
    QTest::newRow("not a library") << QByteArray("#!/bin/sh\n")
                                   << QStringLiteral("The transfer module %1 cannot be loaded: ").arg(modulePath());
}

void TestTransferModule::unusableModuleFailsTransfer()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, reason);

    if (!file.isNull()) {
        QFile module(modulePath());
        QVERIFY(module.open(QIODevice::WriteOnly));
        QCOMPARE(module.write(file), file.size());
    }
    ScriptedServer server;
    server.route("/rooms.txt", Reply::text("lobby\r\n"));
    const auto form = showMainWindow(server.address());
    BoxWatcher boxes;
    // The next transfer looks again, and fails again: the window lives on.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
        QVERIFY(settled());
        QCOMPARE(boxes.seen().size(), attempt);
        const SeenBox &box = boxes.seen().last();
        QCOMPARE(box.caption, QStringLiteral("Error"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QVERIFY2(box.text.startsWith(kFixedText + reason), qPrintable(box.text));
        QVERIFY(control("BitBtn1")->isEnabled());
    }
    QVERIFY(server.requests().isEmpty());
    QVERIFY(!loaded("libcurl"));
}

void TestTransferModule::moduleLoadsOnFirstTransfer()
{
    QVERIFY(QFile::copy(QStringLiteral(TRANSFER_MODULE), modulePath()));
    ScriptedServer server;
    server.route("/rooms.txt", Reply::text("lobby\r\n"));
    const auto form = showMainWindow(server.address());
    BoxWatcher boxes;
    QVERIFY(!loaded("libcurl"));
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());

    QCOMPARE(boxes.seen().size(), 0);
    QCOMPARE(roomList(), QStringList{"lobby"});
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(loaded("libquillo_transfer"));
    QVERIFY(loaded("libcurl"));
}

QTEST_MAIN(TestTransferModule)
#include "test_transfermodule.moc"
