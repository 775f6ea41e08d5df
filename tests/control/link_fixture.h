#pragma once

// A slave link running its own thread against the fake master on 127.0.0.1:7123, with the ends
// of its exchanges seen from the test's thread.

#include "fake_master.h"
#include "slave_fixture.h"

#include <QObject>
#include <QPair>
#include <QtTest>

#include <memory>

namespace slavefixture {

class LinkRun : public QObject
{
public:
    Slave slave;
    std::unique_ptr<FakeMaster> master;
    Helper_Message_Push_Slave* link = nullptr;
    // (type, outcome) of each exchange, in order.
    QList<QPair<quint32, int>> finished;

    bool startMaster()
    {
        master = std::make_unique<FakeMaster>();
        return master->listen();
    }

    void startLink()
    {
        finished.clear();
        link = slave.newLink();
        connect(link, &Helper_Message_Push_Slave::requestFinished, this,
                [this](quint32 type, int outcome) { finished << qMakePair(type, outcome); }, Qt::QueuedConnection);
        link->start();
    }

    void stopAll()
    {
        slave.link.reset();
        link = nullptr;
        master.reset();
    }

    bool waitFinished(int count, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return finished.size() >= count; }, timeoutMs);
    }

    int outcomeOf(int index) const { return finished.value(index, qMakePair(0u, 0)).second; }

    void command(quint32 code) { slave.env->Exec_Command(SlaveMode::commandText(code)); }
};

// The master's answers by type: 200, the given word, the given payload.
inline FakeMaster::Rule answerAll(quint32 helloFlags, quint32 otherFlags = 0)
{
    return [helloFlags, otherFlags](const MasterRequest& request) {
        MasterAnswer answer;
        answer.flags = request.type == SlaveRequests::kHello ? helloFlags : otherFlags;
        return answer;
    };
}

inline QByteArray forwardList(const QStringList& names)
{
    protobuf_Data::Forward_Control_Update2 list;
    list.set_ipv4(ownIpv4());
    for (const QString& name : names)
        list.add_forward_cmd_array()->set_forward_name(name.toStdString());
    return bytes(list);
}

inline QByteArray keyboadList(const QStringList& remarks)
{
    protobuf_Data::Keyboad_Control_Update2 list;
    list.set_ipv4(ownIpv4());
    for (const QString& remark : remarks)
        list.add_keyboad_cmd_array()->set_remarks(remark.toStdString());
    return bytes(list);
}

}  // namespace slavefixture
