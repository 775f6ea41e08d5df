// The network builder of the hall tests works only in a private namespace: beside any interface
// but loopback (here a veth pair stands for the machine's own) it makes nothing.
#include "hall_network.h"

#include <QNetworkInterface>
#include <QtTest>

class TestHallNetwork : public QObject
{
    Q_OBJECT
private:
    static bool ip(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("ip"), arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

private slots:
    void refusesANamespaceWithOtherInterfaces()
    {
        QVERIFY(ip({"link", "add", "qvreal0", "type", "veth", "peer", "name", "qvreal1"}));
        {
            HallNetwork network;
            QString error;
            QVERIFY(!network.create(HallNetwork::address(1), &error));
            QVERIFY2(error.contains(QLatin1String("qvreal0")) && error.contains(QLatin1String("tests/netns-run.sh")),
                     qPrintable(error));
            QVERIFY(!QNetworkInterface::interfaceFromName(QString::fromLatin1(HallNetwork::kBridge)).isValid());
        }
        QVERIFY(ip({"link", "delete", "qvreal0"}));

        HallNetwork network;
        QString error;
        QVERIFY2(network.create(HallNetwork::address(1), &error), qPrintable(error));
        QVERIFY(QNetworkInterface::interfaceFromName(QString::fromLatin1(HallNetwork::kBridge)).isValid());
    }
};

QTEST_GUILESS_MAIN(TestHallNetwork)
#include "tst_hall_network.moc"
