#include "chat.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Settings and the fallback folder for result files live under these names.
    QApplication::setOrganizationName(QStringLiteral("Vorlane"));
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    Form1 = new TForm1;
    Form1->show();
    return app.exec();
}
