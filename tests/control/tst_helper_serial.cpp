// The command serial port over a real serial line (a socat pseudo-terminal pair), through its
// sends: the registry, opening by stored name, commands in while open, commands out with their
// gaps before the close, and a line that goes while the port is open. It runs on the program's own
// event loop.
#include "captured_log.h"
#include "command_hub.h"
#include "epolleventdispatcher.h"
#include "helper_serial.h"
#include "pty_pair.h"
#include "serial_arrivals.h"

#include <QtTest>

#include <termios.h>

#include <memory>

namespace {

// How often the event loop went round while it ran for ms milliseconds with nothing to do. A
// descriptor that stays ready (a hung-up line left in the loop) makes it go round without end;
// counting turns rather than processor time holds on a loaded machine and in a sanitizer build.
int eventLoopTurnsWhileIdle(int ms)
{
    int turns = 0;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    const QMetaObject::Connection counting =
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&turns] { ++turns; });
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(counting);
    return turns;
}

// Opens the port and leaves it open, as a serial forward from UDP 6123 does; true once done.
bool openPort(Helper_Serial* serial)
{
    bool done = false;
    serial->sendCommands({}, true, [&] { done = true; });
    return QTest::qWaitFor([&] { return done; }, 5000);
}

// A send of nothing that leaves the port closed; true once done.
bool closePort(Helper_Serial* serial)
{
    bool done = false;
    serial->sendCommands({}, false, [&] { done = true; });
    return QTest::qWaitFor([&] { return done; }, 5000) && !serial->isOpen();
}

}  // namespace

class TestHelperSerial : public QObject
{
    Q_OBJECT
private:
    PtyPair m_line;
    std::unique_ptr<QSerialPort> m_device;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_line.start(&error), qPrintable(error));
        m_device = std::make_unique<QSerialPort>(m_line.far());
        QVERIFY2(m_device->open(QIODevice::ReadWrite), qPrintable(m_device->errorString()));
        QCOMPARE(Helper_Serial::kCommandGapMs, 1000);
        QCOMPARE(Helper_Serial::commandGapMs(), Helper_Serial::kCommandGapMs);
    }

    void cleanupTestCase() { Helper_Serial::setCommandGapMs(Helper_Serial::kCommandGapMs); }

    // A short gap still gives a device a moment to take a command off the line before the port is
    // closed (closing discards what is still on its way).
    void init()
    {
        Helper_Serial::setCommandGapMs(100);
        if (!m_device->isOpen())
            QVERIFY2(m_device->open(QIODevice::ReadWrite), qPrintable(m_device->errorString()));
        m_device->clear();
    }

    void registryKeepsOneObjectPerName()
    {
        Helper_Serial* first = Helper_Serial::port(QStringLiteral("ttyQV0"), 9600);
        QCOMPARE(Helper_Serial::port(QStringLiteral("ttyQV0"), 9600), first);
        QCOMPARE(first->baudRate(), qint32(9600));
        QCOMPARE(Helper_Serial::port(QStringLiteral("ttyQV0"), 19200), first);
        QCOMPARE(first->baudRate(), qint32(19200));
        QVERIFY(Helper_Serial::port(QStringLiteral("ttyQV1"), 9600) != first);

        // Asked from another thread: the object still lives in the main thread, and a baud
        // change reaches it there.
        Helper_Serial* fromWorker = nullptr;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            fromWorker = Helper_Serial::port(QStringLiteral("ttyQV2"), 9600);
            Helper_Serial::port(QStringLiteral("ttyQV0"), 4800);
        }));
        worker->start();
        QVERIFY(worker->wait(5000));
        QVERIFY(fromWorker);
        QCOMPARE(fromWorker->thread(), thread());
        QTRY_COMPARE(first->baudRate(), qint32(4800));
    }

    // A port that does not open logs one line and nothing else (its commands are not written to a
    // closed port), and its send still ends.
    void opensByTheNameAsStored_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("opens");
        const QString device = QFileInfo(m_line.near()).symLinkTarget();
        QTest::newRow("Windows name") << "COM3" << false;
        QTest::newRow("full path") << m_line.near() << true;
        QTest::newRow("name under /dev") << device.mid(int(qstrlen("/dev/"))) << true;
    }

    void opensByTheNameAsStored()
    {
        QFETCH(QString, name);
        QFETCH(bool, opens);
        Helper_Serial* serial = Helper_Serial::port(name, 9600);
        QStringList logged;
        {
            CapturedLog log;
            bool done = false;
            serial->sendCommands({QByteArrayLiteral("HELLO")}, true, [&] { done = true; });
            QTRY_VERIFY(done);
            logged = log.taken();
        }
        QCOMPARE(serial->isOpen(), opens);
        if (!opens) {
            QCOMPARE(logged.size(), 1);
            QVERIFY2(logged.first().startsWith(QStringLiteral("串口COM3打开失败")), qPrintable(logged.first()));
            return;
        }
        QCOMPARE(logged, QStringList());
        QTRY_COMPARE(m_device->bytesAvailable(), qint64(5));
        QCOMPARE(m_device->readAll(), QByteArrayLiteral("HELLO"));
        // Opening an open port starts it afresh.
        serial->sendCommands({QByteArrayLiteral("AGAIN")}, true, nullptr);
        QTRY_COMPARE(serial->queuedSends(), 0);
        QVERIFY(serial->isOpen());
        QCOMPARE(serial->baudRate(), qint32(9600));
        QTRY_COMPARE(m_device->bytesAvailable(), qint64(5));
        QCOMPARE(m_device->readAll(), QByteArrayLiteral("AGAIN"));
        QVERIFY(closePort(serial));
    }

    // Another program left the line at 115200 7E2 with hardware and software flow control: the
    // port is opened at 9600 8N1 without flow control all the same. (A pseudo-terminal keeps 8 bits
    // without parity whatever it is asked; the speed, stop bits and flow control stick.)
    void opensAtItsOwnLineSettings()
    {
        QProcess stty;
        stty.start(QStringLiteral("stty"), QStringList{QStringLiteral("-F"), m_line.near()}
                                               + QStringLiteral("115200 cs7 parenb -parodd cstopb crtscts ixon ixoff")
                                                     .split(QLatin1Char(' ')));
        QVERIFY(stty.waitForFinished(10000));
        termios preset = {};
        {
            QFile line(m_line.near());
            QVERIFY(line.open(QIODevice::ReadWrite));
            QCOMPARE(::tcgetattr(line.handle(), &preset), 0);
        }
        QCOMPARE(::cfgetospeed(&preset), speed_t(B115200));
        QCOMPARE(preset.c_cflag & (CSTOPB | CRTSCTS), tcflag_t(CSTOPB | CRTSCTS));
        QCOMPARE(preset.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));

        Helper_Serial* serial = Helper_Serial::port(m_line.near(), 9600);
        QVERIFY(openPort(serial));
        QVERIFY(serial->isOpen());
        termios opened = {};
        QCOMPARE(::tcgetattr(int(serial->handle()), &opened), 0);
        QVERIFY(closePort(serial));
        QCOMPARE(::cfgetospeed(&opened), speed_t(B9600));
        QCOMPARE(::cfgetispeed(&opened), speed_t(B9600));
        QCOMPARE(opened.c_cflag & CSIZE, tcflag_t(CS8));
        QCOMPARE(opened.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
        QCOMPARE(opened.c_iflag & (IXON | IXOFF), tcflag_t(0));
    }

    void commandsComeInWhileOpen_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("commands");
        QTest::newRow("10 bytes") << QByteArray("OPOF0101##") << QStringList{QStringLiteral("4F504F46303130312323")};
        QTest::newRow("9 bytes") << QByteArray("OPOF0101#") << QStringList{};
        QTest::newRow("12 bytes") << QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\xfe", 12)
                                  << QStringList{QStringLiteral("0102030405060708090A0BFE")};
    }

    void commandsComeInWhileOpen()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, commands);
        Helper_Serial* serial = Helper_Serial::port(m_line.near(), 9600);
        QVERIFY(openPort(serial));
        QVERIFY(serial->isOpen());
        QSignalSpy spy(Command_Hub::instance(), &Command_Hub::Exec_Command);
        QSignalSpy reads(serial, &QSerialPort::readyRead);
        m_device->write(bytes);
        QVERIFY(m_device->waitForBytesWritten(5000));
        QVERIFY(reads.wait(5000));
        QStringList received;
        for (const QList<QVariant>& call : qAsConst(spy))
            received << call.at(0).toString();
        QCOMPARE(received, commands);
        QVERIFY(closePort(serial));
    }

    // A send through the port's queue: the port opens, each command reaches the device with the
    // gap after it, and the port closes after the last one's gap; only then is it done. The gap is
    // a second unless a test shortens it.
    void commandsGoOutWithTheirPauses_data()
    {
        QTest::addColumn<int>("gapMs");
        QTest::newRow("the whole gap") << Helper_Serial::kCommandGapMs;
        QTest::newRow("a short gap") << 100;
    }

    void commandsGoOutWithTheirPauses()
    {
        QFETCH(int, gapMs);
        Helper_Serial::setCommandGapMs(gapMs);
        // The line's device end is read by a reader of its own here, which notes when each
        // command came.
        m_device->close();
        SerialArrivals line(m_line.far());
        QVERIFY(line.isOpen());
        Helper_Serial* serial = Helper_Serial::port(m_line.near(), 9600);
        bool done = false;
        qint64 doneAt = -1;
        // The bytes cannot enter the line before they are handed over: times taken from here do
        // not shrink when the reader sees the first command late, as a gap between reads would.
        const qint64 handedAt = line.elapsed();
        serial->sendCommands({QByteArray("\xa0\x01\x01\xa2", 4), QByteArrayLiteral("OFF")}, false, [&] {
            done = true;
            doneAt = line.elapsed();
        });
        QVERIFY(!done);
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000 + 2 * gapMs);
        QVERIFY(!serial->isOpen());
        // The reader may come to the last command after the port closed, and take both at once.
        QTRY_COMPARE(line.bytes(), QByteArray("\xa0\x01\x01\xa2OFF"));
        // The second a gap after the first, done a gap after the second (less a millisecond of
        // the clock's rounding each).
        const qint64 second = line.timeOfBytes(7) - handedAt;
        QVERIFY2(second >= gapMs - 1, qPrintable(QString::number(second)));
        QVERIFY2(doneAt - handedAt >= 2 * gapMs - 1, qPrintable(QString::number(doneAt - handedAt)));
    }

    // Sends queued while one is under way wait for it whole: nothing slips between its commands
    // or closes the port under them. The pauses hold no thread: the event loop runs throughout.
    void sendsQueueBehindEachOther()
    {
        Helper_Serial* serial = Helper_Serial::port(m_line.near(), 9600);
        Helper_Serial::setCommandGapMs(300);
        QStringList ends;
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(20);
        serial->sendCommands({QByteArrayLiteral("A1"), QByteArrayLiteral("A2")}, false, [&] { ends << "A"; });
        serial->sendCommands({QByteArrayLiteral("B1")}, true, [&] { ends << "B"; });
        serial->sendCommands({QByteArrayLiteral("C1")}, false, [&] { ends << "C"; });
        QCOMPARE(serial->queuedSends(), 3);
        QByteArray received;
        QTRY_VERIFY_WITH_TIMEOUT((received += m_device->readAll()) == "A1A2B1C1" && ends.size() == 3, 10000);
        QCOMPARE(ends, (QStringList{"A", "B", "C"}));
        QCOMPARE(serial->queuedSends(), 0);
        QVERIFY(!serial->isOpen());
        // Four gaps of 300 ms passed with the loop turning all along.
        QVERIFY2(ticks >= 30, qPrintable(QString::number(ticks)));
    }

    // The adapter is pulled (the line's other end goes) while a send has left the port open, as a
    // serial forward from UDP 6123 does: the port is closed with one line in the log and costs
    // nothing while the line is gone; the next send opens the new line under that name.
    void aLineThatGoesIsClosedAndOpenedAgain()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString name = dir.filePath(QStringLiteral("ttyLost"));
        auto line = std::make_unique<PtyPair>();
        QString error;
        QVERIFY2(line->start(&error), qPrintable(error));
        QVERIFY(QFile::link(QFileInfo(line->near()).symLinkTarget(), name));
        Helper_Serial* serial = Helper_Serial::port(name, 9600);
        {
            QSerialPort device(line->far());
            QVERIFY2(device.open(QIODevice::ReadWrite), qPrintable(device.errorString()));
            serial->sendCommands({QByteArrayLiteral("ON")}, true, nullptr);
            QTRY_COMPARE(serial->queuedSends(), 0);
            QVERIFY(serial->isOpen());
            QTRY_COMPARE(device.bytesAvailable(), qint64(2));
            QCOMPARE(device.readAll(), QByteArrayLiteral("ON"));
        }

        QStringList logged;
        int turns = 0;
        {
            CapturedLog log;
            line.reset();
            turns = eventLoopTurnsWhileIdle(3000);
            logged = log.taken();
        }
        QVERIFY2(turns <= 100, qPrintable(QStringLiteral("the event loop went round %1 times in 3 s").arg(turns)));
        QVERIFY(!serial->isOpen());
        QCOMPARE(logged.size(), 1);
        QVERIFY2(logged.first().contains(name), qPrintable(logged.first()));

        // A new adapter under the same name: the next send opens it and goes out.
        line = std::make_unique<PtyPair>();
        QVERIFY2(line->start(&error), qPrintable(error));
        QVERIFY(QFile::remove(name));
        QVERIFY(QFile::link(QFileInfo(line->near()).symLinkTarget(), name));
        QSerialPort device(line->far());
        QVERIFY2(device.open(QIODevice::ReadWrite), qPrintable(device.errorString()));
        serial->sendCommands({QByteArrayLiteral("OFF")}, true, nullptr);
        QVERIFY(serial->isOpen());
        QTRY_COMPARE(device.bytesAvailable(), qint64(3));
        QCOMPARE(device.readAll(), QByteArrayLiteral("OFF"));
        QVERIFY(closePort(serial));
    }
};

int main(int argc, char** argv)
{
    if (!EpollEventDispatcher::installForApplication())
        return 1;
    QCoreApplication app(argc, argv);
    TestHelperSerial test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_helper_serial.moc"
