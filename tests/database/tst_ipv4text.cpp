#include "ipv4text.h"

#include <QtTest>

class TestIpv4Text : public QObject
{
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint32>("number");
        QTest::newRow("plain") << QStringLiteral("192.168.1.5") << quint32(0xC0A80105);
        QTest::newRow("any") << QStringLiteral("0.0.0.0") << quint32(0);
        QTest::newRow("multicast") << QStringLiteral("224.0.0.2") << quint32(0xE0000002);
        QTest::newRow("empty") << QString() << quint32(0);
        QTest::newRow("word") << QStringLiteral("group") << quint32(0);
        QTest::newRow("octet too large") << QStringLiteral("300.1.1.1") << quint32(0);
        QTest::newRow("ipv6") << QStringLiteral("fe80::1") << quint32(0);
        // A mapped address is IPv6 text: settings and messages must name the IPv4 address.
        QTest::newRow("ipv4-mapped ipv6") << QStringLiteral("::ffff:10.0.0.1") << quint32(0);
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(quint32, number);
        QCOMPARE(Ipv4Text::number(text), number);
        const QHostAddress address = Ipv4Text::parse(text);
        const bool isIpv4 = number != 0 || text == QLatin1String("0.0.0.0");
        QCOMPARE(!address.isNull(), isIpv4);
        if (isIpv4)
            QCOMPARE(address.toIPv4Address(), number);
    }

    // Terminal rows as closing the hall reads them.
    void strict_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<quint32>("number");
        QTest::newRow("plain") << "198.51.100.1" << true << 0xC6336401u;
        QTest::newRow("blanks around") << " \t198.51.100.1 " << true << 0xC6336401u;
        QTest::newRow("zero") << "0.0.0.0" << true << 0u;
        QTest::newRow("all ones") << "255.255.255.255" << true << 0xFFFFFFFFu;
        QTest::newRow("short form") << "198.51.25601" << false << 0u;
        QTest::newRow("one number") << "3325256705" << false << 0u;
        QTest::newRow("leading zero") << "198.051.100.1" << false << 0u;
        QTest::newRow("hex part") << "0xC6.51.100.1" << false << 0u;
        QTest::newRow("part over 255") << "198.51.100.256" << false << 0u;
        QTest::newRow("five parts") << "198.51.100.1.1" << false << 0u;
        QTest::newRow("empty part") << "198..100.1" << false << 0u;
        QTest::newRow("blank inside") << "198.51. 100.1" << false << 0u;
        QTest::newRow("sign") << "198.51.+100.1" << false << 0u;
        QTest::newRow("IPv6") << "::ffff:198.51.100.1" << false << 0u;
        QTest::newRow("empty") << "" << false << 0u;
    }

    void strict()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        quint32 number = 12345;
        QCOMPARE(Ipv4Text::parseStrict(text, &number), valid);
        if (valid)
            QTEST(number, "number");
    }
};

QTEST_GUILESS_MAIN(TestIpv4Text)
#include "tst_ipv4text.moc"
