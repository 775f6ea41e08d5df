#include "mainwindow.h"
#include "singlecopylock.h"
#include "startup.h"
#include "sysenvironment.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // The lock comes first: a second copy ends before it sets up the window system.
    const auto singleCopy = Startup::lockSingleCopy();
    if (!singleCopy)
        return 0;

    QApplication app(argc, argv);

    SysEnvironment* settings = SysEnvironment::instance();
    settings->init(QCoreApplication::applicationDirPath());
    Startup::logWakeUpPacket(settings->getMain_Mac());

    MainWindow* window = MainWindow::instance();
    window->Initialization_Multimedia();
    window->showNormal();
    return app.exec();
}
