/*
 * Checks the Ipv4Text helpers against tables of address text. parse() covers number() and parse(),
 * where a failed parse gives 0 and a null QHostAddress. decimal() covers parseDecimal() and
 * decimalNumber() on terminal address text, where each part is read as plain decimal of at most
 * three digits. Each data function supplies rows of text and the expected packed address, and the
 * matching slot reads them with QFETCH.
 */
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
        // The address is packed with the first part in the top byte: 192, 168, 1 and 5 become
        // 0xC0, 0xA8, 0x01 and 0x05.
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

    // Terminal rows' address text, wherever it becomes an address: the terminal map's key, the
    // connections matched with it, closing. A padded part is decimal, never octal.
    void decimal_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<quint32>("number");
        QTest::newRow("plain") << "198.51.100.1" << true << 0xC6336401u;
        QTest::newRow("blanks around") << " \t198.51.100.1 " << true << 0xC6336401u;
        QTest::newRow("zero") << "0.0.0.0" << true << 0u;
        QTest::newRow("all ones") << "255.255.255.255" << true << 0xFFFFFFFFu;
        // 011 reads as eleven: 10, 77, 0 and 11 pack to 0x0A, 0x4D, 0x00 and 0x0B.
        QTest::newRow("padded last part") << "10.77.0.011" << true << 0x0A4D000Bu;
        QTest::newRow("padded, 020 is twenty") << "10.77.0.020" << true << 0x0A4D0014u;
        QTest::newRow("every part padded") << "010.077.000.011" << true << 0x0A4D000Bu;
        QTest::newRow("padded 08 and 09") << "10.77.08.09" << true << 0x0A4D0809u;
        QTest::newRow("padded over 255") << "10.77.0.256" << false << 0u;
        QTest::newRow("four digits") << "10.77.0.0011" << false << 0u;
        QTest::newRow("three parts") << "10.77.11" << false << 0u;
        QTest::newRow("short form") << "198.51.25601" << false << 0u;
        QTest::newRow("one number") << "3325256705" << false << 0u;
        QTest::newRow("hex part") << "0x0a.77.0.11" << false << 0u;
        QTest::newRow("hex digits") << "10.77.0.b" << false << 0u;
        QTest::newRow("part over 255") << "198.51.100.256" << false << 0u;
        QTest::newRow("five parts") << "198.51.100.1.1" << false << 0u;
        QTest::newRow("empty part") << "198..100.1" << false << 0u;
        QTest::newRow("blank inside") << "198.51. 100.1" << false << 0u;
        QTest::newRow("sign") << "198.51.+100.1" << false << 0u;
        QTest::newRow("name") << "terminal-11" << false << 0u;
        QTest::newRow("IPv6") << "::ffff:198.51.100.1" << false << 0u;
        QTest::newRow("empty") << "" << false << 0u;
    }

    void decimal()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(quint32, number);
        // 12345 is no row's number, so it shows whether parseDecimal wrote its output; an invalid
        // row must leave it unchanged.
        quint32 read = 12345;
        QCOMPARE(Ipv4Text::parseDecimal(text, &read), valid);
        QCOMPARE(read, valid ? number : 12345u);
        QCOMPARE(Ipv4Text::decimalNumber(text), number);
    }
};

QTEST_GUILESS_MAIN(TestIpv4Text)
#include "tst_ipv4text.moc"
