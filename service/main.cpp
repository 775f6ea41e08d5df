#include "wardhollow.h"

#include <QDebug>

int main(int argc, char* argv[])
{
    Wardhollow service(argc, argv);
    qInfo("In the main function for Wardhollow...");
    return service.exec();
}
