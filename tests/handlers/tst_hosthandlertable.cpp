#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "basemessage.h"
#include "hosthandlertable.h"
#include "sysenvironment.h"
#include "tcp_messagepush_session.h"

class TestHostHandlerTable : public QObject
{
    Q_OBJECT
private slots:
    // Every line of the table makes one handler of its own type on each connection.
    void eachConnectionGetsOneHandlerPerType()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        SysEnvironment::instance()->init(dir.path());
        QVERIFY(HostHandlerTable::install());

        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QSignalSpy accepted(&listener, &QTcpServer::newConnection);
        QVERIFY(accepted.wait(5000));
        QTcpSocket* socket = listener.nextPendingConnection();
        QVERIFY(socket);

        auto* session = new Tcp_MessagePush_Session(socket);
        const auto& table = HostHandlerTable::entries();
        QCOMPARE(session->handlers().size(), table.size());
        for (const Tcp_MessagePush_Session::HandlerEntry& entry : table) {
            BaseMessage* handler = session->handlers().value(entry.type);
            QVERIFY(handler);
            QCOMPARE(quint32(handler->type()), entry.type);
            QCOMPARE(handler->session(), session);
        }
        delete socket;
    }
};

QTEST_GUILESS_MAIN(TestHostHandlerTable)
#include "tst_hosthandlertable.moc"
