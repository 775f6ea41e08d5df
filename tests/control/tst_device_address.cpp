// What a TCP row's address text stands for: an address (dotted numbers read as decimal), a host
// name to resolve, or a fault that no connect can mend.
#include "device_address.h"

#include <QtTest>

// Registers Kind with the meta-type system so it can be a QTest column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(DeviceAddress::Kind)

class TestDeviceAddress : public QObject
{
    Q_OBJECT
private slots:
    // Each row gives the text, the kind expected, and the text a connect would use. Leading zeros
    // and a 09 part both come out as plain decimal. Fewer or more than four numbers, a port, a
    // scheme or a bad label make the text Invalid.
    void judged_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<DeviceAddress::Kind>("kind");
        // The address connected to, or the name; empty for a fault.
        QTest::addColumn<QString>("connectTo");

        using Kind = DeviceAddress::Kind;
        QTest::newRow("an address") << "10.77.0.9" << Kind::Address << "10.77.0.9";
        QTest::newRow("blanks around it") << "  10.77.0.9\t" << Kind::Address << "10.77.0.9";
        QTest::newRow("leading zeros read as decimal") << "010.077.000.011" << Kind::Address << "10.77.0.11";
        QTest::newRow("a zero that octal could not read") << "10.77.0.09" << Kind::Address << "10.77.0.9";
        QTest::newRow("an IPv6 address") << "fe80::1" << Kind::Address << "fe80::1";
        QTest::newRow("a name") << "projector-1.hall" << Kind::Name << "projector-1.hall";
        QTest::newRow("a single-label name") << "Projector" << Kind::Name << "Projector";
        QTest::newRow("a name with its root dot") << "projector.hall." << Kind::Name << "projector.hall.";
        QTest::newRow("empty") << "" << Kind::Empty << "";
        QTest::newRow("blanks only") << "   " << Kind::Empty << "";
        QTest::newRow("a number too large") << "192.168.1.300" << Kind::Invalid << "";
        QTest::newRow("three numbers") << "192.168.1" << Kind::Invalid << "";
        QTest::newRow("a short form") << "10.1" << Kind::Invalid << "";
        QTest::newRow("five numbers") << "1.2.3.4.5" << Kind::Invalid << "";
        QTest::newRow("a trailing dot after numbers") << "192.168.1." << Kind::Invalid << "";
        QTest::newRow("hexadecimal") << "0x7f.1" << Kind::Invalid << "";
        QTest::newRow("a blank inside") << "10.77. 0.9" << Kind::Invalid << "";
        QTest::newRow("a name with a blank") << "hall projector" << Kind::Invalid << "";
        QTest::newRow("an address with its port") << "10.77.0.9:4001" << Kind::Invalid << "";
        QTest::newRow("a web address") << "http://projector" << Kind::Invalid << "";
        QTest::newRow("a label beginning with a hyphen") << "-projector.hall" << Kind::Invalid << "";
        QTest::newRow("two dots") << "projector..hall" << Kind::Invalid << "";
    }

    // A row with an empty connectTo must be a fault, so Empty and Invalid both count as faults.
    // fault() has text exactly when isFault() holds, and connectText() is checked only for
    // non-faults.
    void judged()
    {
        QFETCH(QString, text);
        QFETCH(DeviceAddress::Kind, kind);
        QFETCH(QString, connectTo);
        const DeviceAddress judged = DeviceAddress::of(text);
        QCOMPARE(judged.kind, kind);
        QCOMPARE(judged.isFault(), connectTo.isEmpty());
        QCOMPARE(judged.fault().isEmpty(), !judged.isFault());
        if (!judged.isFault())
            QCOMPARE(judged.connectText(), connectTo);
        // ipv4() is non-zero only for an Address without a colon: IPv4 rows give a number, while
        // IPv6 addresses, names and faults give 0.
        QCOMPARE(judged.ipv4() != 0, kind == DeviceAddress::Kind::Address && !connectTo.contains(QLatin1Char(':')));
    }
};

QTEST_GUILESS_MAIN(TestDeviceAddress)
#include "tst_device_address.moc"
