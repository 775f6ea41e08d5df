// The wake-up packet the tool builds (and only logs) for the master host's MAC text.
#include "../database/database_fixture.h"
#include "startup.h"

#include <QtTest>

namespace {

// A wake-up packet is six 0xFF bytes followed by the six-byte address repeated 16 times: 6 + 16 ×
// 6 = 102 bytes, the size packet() checks.
QByteArray expectedPacket(const QByteArray& address)
{
    return QByteArray(6, '\xFF') + address.repeated(16);
}

}  // namespace

class TestWakeUpPacket : public QObject
{
    Q_OBJECT
private slots:
    // Only a 17-character string with five colons, one after each two-character group, yields a
    // packet; any other length, separator or grouping yields nothing. In the non-hex row, each
    // character that is not a hex digit counts as 0: "g1" gives 01, "zz" 00, "-9" 09, "A " A0 and
    // "x1" 01.
    void packet_data()
    {
        QTest::addColumn<QString>("mac");
        QTest::addColumn<QByteArray>("packet");

        QTest::newRow("mixed case") << "00:1A:2b:3C:4d:5E" << expectedPacket(QByteArray::fromHex("001A2B3C4D5E"));
        QTest::newRow("all ff") << "ff:FF:ff:FF:ff:FF" << expectedPacket(QByteArray(6, '\xFF'));
        // Only hex digits count; anything else is 0.
        QTest::newRow("non-hex characters")
            << "g1:zz:0A:-9:A :x1" << expectedPacket(QByteArray::fromHex("01000A09A001"));
        QTest::newRow("16 characters") << "00:1A:2b:3C:4d:5" << QByteArray();
        QTest::newRow("18 characters") << "00:1A:2b:3C:4d:5E:" << QByteArray();
        QTest::newRow("17 without colons") << "00-1A-2b-3C-4d-5E" << QByteArray();
        QTest::newRow("17, seven groups") << "0:1A:2b:3C:4d:5:E" << QByteArray();
        QTest::newRow("17, uneven groups") << "001:A:2b:3C:4d:5E" << QByteArray();
        QTest::newRow("empty") << "" << QByteArray();
    }

    // For valid input the logging call must write exactly one line, starting with the marker and
    // six escaped 0xFF bytes. For rejected input it must write nothing. The inner block ends the
    // capture before the checks run.
    void packet()
    {
        QFETCH(QString, mac);
        QFETCH(QByteArray, packet);
        const QByteArray built = Startup::wakeUpPacket(mac);
        QCOMPARE(built, packet);
        if (!packet.isEmpty())
            QCOMPARE(built.size(), 102);

        QStringList lines;
        {
            fixture::LogCapture log;
            Startup::logWakeUpPacket(mac);
            lines = log.lines();
        }
        if (packet.isEmpty()) {
            QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        } else {
            QCOMPARE(lines.size(), 1);
            QVERIFY(lines[0].startsWith(QStringLiteral("网络唤醒中控主机 \"\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF")));
        }
    }
};

// No window is involved, so a guiless application object is enough.
QTEST_GUILESS_MAIN(TestWakeUpPacket)
#include "tst_wake_up_packet.moc"
