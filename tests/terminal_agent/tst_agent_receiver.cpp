// The receiver on UDP 16123 with real back-ends: which datagrams it carries out, and from whom.
#include "agent_session.h"

#include <QApplication>
#include <QImage>
#include <QWidget>

class TestAgentReceiver : public QObject
{
    Q_OBJECT
private:
    AgentSession m_agent;
    QTemporaryDir m_dir;

    static QWidget* pictureWindow()
    {
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget* window : windows) {
            if (window->windowTitle() == QStringLiteral("图片"))
                return window;
        }
        return nullptr;
    }

    static bool run(const QStringList& command)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(command.constFirst(), command.mid(1));
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_agent.start(&error), qPrintable(error));
    }

    void powerOff_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<int>("calls");
        QTest::newRow("the code") << QByteArray("OPOF0101##") << 1;
        QTest::newRow("one byte more") << QByteArray("OPOF0101##X") << 0;
        QTest::newRow("nine bytes") << QByteArray("OPOF0101#") << 0;
        QTest::newRow("lower case") << QByteArray("opof0101##") << 0;
    }

    void powerOff()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(int, calls);
        const int before = m_agent.powerOffCalls();
        QVERIFY(before >= 0);
        m_agent.send(datagram);
        QVERIFY(m_agent.waitHandled());
        QCOMPARE(m_agent.powerOffCalls(), before + calls);
    }

    // The player makes its window at the first picture command that carries a folder with pictures.
    void pictureCommands()
    {
        const QString folder = m_dir.filePath(QStringLiteral("pictures"));
        QVERIFY(QDir().mkpath(folder));
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QVERIFY(picture.save(folder + QStringLiteral("/p1.png")));

        const QByteArray dropped[] = {
            QByteArray("PROG0002"),                            // too short
            QByteArray("PROG0002xy"),                          // no argument part: no folder
            QString("PROG0005♂" + folder).toUtf8(),            // no such operation
        };
        for (const QByteArray& datagram : dropped)
            m_agent.send(datagram);
        QVERIFY(m_agent.waitHandled());
        QVERIFY(!pictureWindow());

        m_agent.send(QString("PROG0002♂" + folder).toUtf8());
        QVERIFY(m_agent.waitHandled());
        QWidget* window = pictureWindow();
        QVERIFY(window);
        QVERIFY(window->isVisible());

        m_agent.send(QString("PROG0004♂" + folder).toUtf8());
        QVERIFY(m_agent.waitHandled());
        QVERIFY(!window->isVisible());
    }

    void programCommands_data()
    {
        QTest::addColumn<QString>("datagram");  // "%1": the stand-in program's path
        QTest::addColumn<bool>("started");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("arguments") << "PROG0007%1♂-f♀movie.avi" << true << QStringList{"-f", "movie.avi"};
        QTest::newRow("no argument part") << "PROG0007%1" << true << QStringList();
        QTest::newRow("empty argument part") << "PROG0007%1♂" << true << QStringList{""};
        QTest::newRow("operation 11, lower-case digit") << "PROG000b%1♂x" << true << QStringList{"x"};
        QTest::newRow("slide show") << "PROG0006%1♂show.ppt" << true << QStringList{"show.ppt"};
        QTest::newRow("missing path") << "PROG0007%1.missing♂-f" << false << QStringList();
        QTest::newRow("a folder") << "PROG0007%1.d♂-f" << false << QStringList();
        QTest::newRow("no room for a path") << "PROG7♂-f♀x" << false << QStringList();
        QTest::newRow("path right after one digit") << "PROG7%1" << false << QStringList();
        QTest::newRow("operation 5") << "PROG0005%1♂-f" << false << QStringList();
        QTest::newRow("not PROG") << "PRAG0007%1♂-f" << false << QStringList();
    }

    // Programs start with their arguments as sent, and only from a path naming a file.
    void programCommands()
    {
        QFETCH(QString, datagram);
        QFETCH(bool, started);
        QFETCH(QStringList, arguments);
        FakeProgram program;
        QVERIFY(program.create(m_dir.filePath(QStringLiteral("fake-%1.sh").arg(QTest::currentDataTag()).replace(' ', '-'))));
        QVERIFY(QDir().mkpath(program.path() + QStringLiteral(".d")));

        m_agent.send(datagram.replace(QStringLiteral("%1"), program.path()).toUtf8());
        QVERIFY(m_agent.waitHandled());
        QCOMPARE(program.started(), started);
        if (started) {
            QVERIFY(program.waitForOutput());
            QCOMPARE(program.arguments(), arguments);
            program.stop();
        }
    }

    // A volume code ends a round of reading; the next one is read at the socket's next notice.
    void volumeBurst()
    {
        QVERIFY(AgentSession::setSoundPercent(50));
        m_agent.send("SOAD0104##");
        m_agent.send("SOAD0104##");
        QVERIFY(m_agent.waitHandled());
        QCOMPARE(AgentSession::soundPercent(), 56);
    }

    // Only the PC's own addresses may send: a datagram from a neighbour over a network link is
    // dropped, the same datagram from the PC's own address on that link is carried out.
    void senderCheck()
    {
        // The neighbour: a network namespace of its own, linked to this one by a veth pair.
        QProcess neighbour;
        neighbour.start(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("sleep"), QStringLiteral("300")});
        QVERIFY(neighbour.waitForStarted());
        const QString neighbourNet = QStringLiteral("--net=/proc/%1/ns/net").arg(neighbour.processId());
        // unshare has made the namespace once it runs sleep.
        QTRY_VERIFY(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(neighbour.processId())).endsWith("sleep"));
        const QString inNeighbour = QStringLiteral("nsenter");
        QVERIFY(run({"ip", "link", "add", "qv-agent", "type", "veth", "peer", "name", "qv-neighbour"}));
        QVERIFY(run({"ip", "link", "set", "qv-neighbour", "netns", QString::number(neighbour.processId())}));
        QVERIFY(run({"ip", "address", "add", "198.51.100.1/24", "dev", "qv-agent"}));
        QVERIFY(run({"ip", "link", "set", "qv-agent", "up"}));
        QVERIFY(run({inNeighbour, neighbourNet, "ip", "address", "add", "198.51.100.2/24", "dev", "qv-neighbour"}));
        QVERIFY(run({inNeighbour, neighbourNet, "ip", "link", "set", "qv-neighbour", "up"}));

        const int before = m_agent.powerOffCalls();
        QVERIFY(before >= 0);
        QVERIFY(run({"sh", "-c",
                     "printf 'OPOF0101##' | nsenter " + neighbourNet + " socat -u - UDP-SENDTO:198.51.100.1:16123"}));
        m_agent.expectFromOutside();
        QVERIFY(m_agent.waitHandled());
        QCOMPARE(m_agent.powerOffCalls(), before);

        m_agent.send("OPOF0101##", QHostAddress(QStringLiteral("198.51.100.1")),
                     QHostAddress(QStringLiteral("198.51.100.1")));
        QVERIFY(m_agent.waitHandled());
        QCOMPARE(m_agent.powerOffCalls(), before + 1);

        neighbour.kill();
        neighbour.waitForFinished();
        run({"ip", "link", "delete", "qv-agent"});
    }
};

QTEST_MAIN(TestAgentReceiver)
#include "tst_agent_receiver.moc"
