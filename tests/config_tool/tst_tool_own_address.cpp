// The tool on a PC with network cards: a veth pair in the test's own namespace plays two cards,
// one with an address. The status bar shows that address and the later card's MAC, and
// an operation's test button sends to UDP 6123 of that address.
#include "mainwindow.h"
#include "sysenvironment.h"
#include "tool_fixture.h"
#include "vesk_button.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

using namespace toolfixture;

namespace {

const char kAddress[] = "198.51.100.7";
const char kMac0[] = "02:51:00:00:00:01";
const char kMac1[] = "02:51:00:00:00:02";

bool ip(const QStringList& arguments)
{
    return QProcess::execute(QStringLiteral("ip"), arguments) == 0;
}

}  // namespace

class TestToolOwnAddress : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    MainWindow* m_window = nullptr;

    QStringList statusTexts() const
    {
        QStringList texts;
        for (const QLabel* label : m_window->statusBar()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
            texts << label->text();
        return texts;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Both ends up, so both are running; the cards must be there before the window reads them.
        QVERIFY(ip({"link", "add", "qvcard0", "address", kMac0, "type", "veth", "peer", "name", "qvcard1",
                    "address", kMac1}));
        QVERIFY(ip({"address", "add", QStringLiteral("%1/24").arg(QLatin1String(kAddress)), "dev", "qvcard0"}));
        QVERIFY(ip({"link", "set", "qvcard0", "up"}));
        QVERIFY(ip({"link", "set", "qvcard1", "up"}));
        QTRY_VERIFY(QNetworkInterface::interfaceFromName(QStringLiteral("qvcard0")).flags()
                    & QNetworkInterface::IsRunning);
        QTRY_VERIFY(QNetworkInterface::interfaceFromName(QStringLiteral("qvcard1")).flags()
                    & QNetworkInterface::IsRunning);
        m_window = openWindow(m_dir.path());
    }

    void statusBarShowsTheCards()
    {
        // The system numbers the pair's ends; the later card is the one listed after the other.
        const int index0 = QNetworkInterface::interfaceFromName(QStringLiteral("qvcard0")).index();
        const int index1 = QNetworkInterface::interfaceFromName(QStringLiteral("qvcard1")).index();
        QVERIFY(index0 > 0 && index1 > 0);
        const QLatin1String laterMac(index1 > index0 ? kMac1 : kMac0);
        const QStringList texts = statusTexts();
        QVERIFY2(texts.contains(QStringLiteral("本机IP地址是：") + QLatin1String(kAddress)), qPrintable(texts.join('|')));
        QVERIFY2(texts.contains(QStringLiteral("本机Mac地址是：") + laterMac),
                 qPrintable(texts.join('|')));
    }

    void testButtonSendsToTheOwnAddress()
    {
        QUdpSocket slave;
        QVERIFY(slave.bind(QHostAddress(QLatin1String(kAddress)), 6123));
        const int row = rowOfCode(m_window, QStringLiteral("OPOF0101##"));
        QVERIFY(row >= 0);
        Vesk_Button* button = rowButton(m_window, row);
        QVERIFY(button);
        button->click();
        QCOMPARE(button->text(), QStringLiteral("发送成功"));
        QVERIFY(slave.waitForReadyRead(5000));
        const QNetworkDatagram datagram = slave.receiveDatagram();
        // Bound to that address alone, the socket hears only what was sent to it.
        QCOMPARE(datagram.data(), QByteArray("OPOF0101##"));
    }

    void cleanupTestCase() { ip({"link", "delete", "qvcard0"}); }
};

QTEST_MAIN(TestToolOwnAddress)
#include "tst_tool_own_address.moc"
