// The test button of an operation: it sends the code to the slave's UDP port 6123 on this PC.
// Runs with loopback only, so this PC's address is 127.0.0.1.
#include "mainwindow.h"
#include "sysenvironment.h"
#include "tool_fixture.h"
#include "vesk_button.h"

#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

using namespace toolfixture;

class TestToolTestButton : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    MainWindow* m_window = nullptr;

    // A loopback that is merely down still takes datagrams; without its address it takes none.
    static bool loopbackAddress(const char* change)
    {
        return QProcess::execute(QStringLiteral("ip"), {"addr", change, "127.0.0.1/8", "dev", "lo"}) == 0;
    }

    Vesk_Button* powerOffButton()
    {
        const int row = rowOfCode(m_window, QStringLiteral("OPOF0101##"));
        return row < 0 ? nullptr : rowButton(m_window, row);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_window = openWindow(m_dir.path());
        QCOMPARE(SysEnvironment::localIpv4(), QStringLiteral("127.0.0.1"));
    }

    void sendsTheCodeAlone()
    {
        QUdpSocket slave;
        QVERIFY(slave.bind(QHostAddress::LocalHost, 6123));
        Vesk_Button* button = powerOffButton();
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(button->text(), QStringLiteral("发送成功"));
        QTRY_VERIFY(slave.hasPendingDatagrams());
        const QNetworkDatagram datagram = slave.receiveDatagram();
        QCOMPARE(datagram.data().toHex(), QByteArray("4f504f46303130312323"));
        // Pressed again: one more datagram, same caption.
        button->click();
        QTRY_VERIFY(slave.hasPendingDatagrams());
        QCOMPARE(slave.receiveDatagram().data(), QByteArray("OPOF0101##"));
        QCOMPARE(button->text(), QStringLiteral("发送成功"));
    }

    // Nothing listening changes nothing: UDP does not know.
    void noListenerStillSent()
    {
        m_window->Initialization_Multimedia();
        Vesk_Button* button = powerOffButton();
        button->click();
        QCOMPARE(button->text(), QStringLiteral("发送成功"));
    }

    void failedSendIsShown()
    {
        m_window->Initialization_Multimedia();
        Vesk_Button* button = powerOffButton();
        QVERIFY(loopbackAddress("del"));
        button->click();
        const QString caption = button->text();
        QVERIFY(loopbackAddress("add"));
        QCOMPARE(caption, QStringLiteral("发送失败"));
    }
};

QTEST_MAIN(TestToolTestButton)
#include "tst_tool_test_button.moc"
