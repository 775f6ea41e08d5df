// Helper of tst_file_logger: installs the file logger for the folder given, then logs what the
// mode asks for: "text <hex>" logs an info message, "fatal <hex>" a fatal one, the text given as
// the hex of its UTF-8 bytes so no locale touches it on the way.
#include "filelogger.h"

#include <QDebug>

#include <cstring>

int main(int argc, char* argv[])
{
    if (argc != 4)
        return 2;
    installFileLogger(QString::fromLocal8Bit(argv[1]));
    const QByteArray utf8 = QByteArray::fromHex(argv[3]);
    if (std::strcmp(argv[2], "fatal") == 0)
        qFatal("%s", utf8.constData());
    const QString text = QString::fromUtf8(utf8);
    qInfo().noquote() << text;
    return 0;
}
