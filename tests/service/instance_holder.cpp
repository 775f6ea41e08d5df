// A stand-in for a running Quorvane that the service did not start: it holds Quorvane's
// single-instance guard, as the real program does, until SIGTERM ends it cleanly.
#include "instancelockpath.h"
#include "quitonsignals.h"
#include "singleinstance.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    SingleInstance guard(kHostInstanceKey);
    if (!guard.acquire())
        return 3;
    QuitOnSignals quitOnSignals;
    std::puts("held");
    std::fflush(stdout);
    return app.exec();
}
