// The slave link against the host's own message server and handlers in the same process (the
// terminal 127.0.0.1 is registered): the two sides agree on the hello, the pending bits, a forward
// restore and the configuration backup.
#include "../handlers/handler_fixture.h"
#include "hall_control.h"
#include "helper_message_push_slave.h"
#include "slave_fixture.h"
#include "slave_mode.h"
#include "slave_requests.h"

#include "manager_mediashow.pb.h"

using namespace handlerfixture;

namespace {

const QString kTerminal = QStringLiteral("127.0.0.1");

}  // namespace

class TestSlaveWithHost : public QObject
{
    Q_OBJECT
private:
    Host m_host;
    std::unique_ptr<HallControl> m_control;
    std::unique_ptr<Helper_Message_Push_Slave> m_link;
    QList<QPair<quint32, int>> m_finished;

    bool waitFinished(int count)
    {
        return QTest::qWaitFor([&] { return m_finished.size() >= count; }, 10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_host.start({{kTerminal, QStringLiteral("展台甲"), 0x200}}));
        SysEnvironment* env = SysEnvironment::instance();
        env->setCenter_control_Ipv4(kTerminal);
        m_control = std::make_unique<HallControl>(env);

        protobuf_Data::Forward_Control_Update2 stored;
        stored.set_ipv4(ipv4(kTerminal));
        for (const char* name : {"开灯", "关灯"})
            stored.add_forward_cmd_array()->set_forward_name(name);
        QVERIFY(Helper_Sql::instance()->updateTerminalForwardConfig(stored));
        QVERIFY(Helper_Sql::instance()->recreateForwardTable());
    }

    void cleanupTestCase()
    {
        m_link.reset();
        m_control.reset();
    }

    void helloPendingForwardsAndBackup()
    {
        m_link = std::make_unique<Helper_Message_Push_Slave>();
        SlaveMode::installCommands(m_control->dispatch(), SysEnvironment::instance(), m_link.get());
        connect(m_link.get(), &Helper_Message_Push_Slave::requestFinished, this,
                [this](quint32 type, int outcome) { m_finished << qMakePair(type, outcome); }, Qt::QueuedConnection);
        m_link->start();

        // The hello gets the terminal's name and its pending forward bit; the forward restore
        // brings the stored rows and clears the bit.
        QVERIFY(waitFinished(2));
        QCOMPARE(m_finished.at(0), qMakePair(SlaveRequests::kHello, 1));
        QCOMPARE(m_finished.at(1), qMakePair(SlaveRequests::kRestoreForwardConfig, 1));
        QCOMPARE(SysEnvironment::instance()->getTerminal_Name(), QStringLiteral("展台甲"));
        QCOMPARE(slavefixture::columnOf(QStringLiteral("T_Forward"), QStringLiteral("forward_name")), (QStringList{"开灯", "关灯"}));
        QCOMPARE(m_host.recordMask(kTerminal), quint64(0));

        SysEnvironment::instance()->Exec_Command(SlaveMode::commandText(SlaveRequests::kUploadConfig));
        QVERIFY(waitFinished(3));
        QCOMPARE(m_finished.at(2), qMakePair(SlaveRequests::kUploadConfig, 1));
        protobuf_Data::Config_Upload backup;
        QVERIFY(MessageIo::parse(backup, terminalColumn(QStringLiteral("config_backup"), ipv4(kTerminal)).toByteArray()));
        QCOMPARE(backup.forward_cmd_array_size(), 2);
        QCOMPARE(backup.tm_config().ipv4(), ipv4(kTerminal));
    }

    // A file the host distributes to this terminal reaches the slave's folder: the pending list
    // bit, the list, the synchronisation and the download.
    void aDistributedFileArrives()
    {
        SysEnvironment* env = SysEnvironment::instance();
        QByteArray content(200000, Qt::Uninitialized);
        for (int i = 0; i < content.size(); ++i)
            content[i] = char(i * 7 + (i >> 8));
        const QByteArray md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
        QVERIFY(slavefixture::writeFile(m_host.appDir() + QStringLiteral("/multimedia/video/") + QString::fromLatin1(md5),
                                        content));
        protobuf_Data::Video_Update2 list;
        protobuf_Data::FileName_Md5* entry = list.add_video_name_arry();
        entry->set_file_name("片头.mp4");
        entry->set_file_md5(md5.toStdString());
        {
            QMutexLocker locker(&env->recordMapsLock());
            m_host.terminal(kTerminal)->loadVideoArray(bytes(list));
        }
        m_host.setMask(kTerminal, 0x2);
        // The host distributes media (its hello answer says so); the slave keeps them here.
        env->setFunction_Number(env->getFunction_Number() | 0x2);
        const QString folder = m_host.appDir() + QStringLiteral("/slave-video");
        env->setVideo(folder);

        env->Exec_Command(SlaveMode::commandText(SlaveRequests::kHello));
        QVERIFY(waitFinished(5));
        QCOMPARE(m_finished.at(4), qMakePair(SlaveRequests::kVideoList, 1));
        QVERIFY(env->getIs_multimedia_ff());
        env->loadConfig();
        env->Exec_Command(SlaveMode::commandText(SlaveMode::kSyncCode));
        QVERIFY(waitFinished(6));
        QCOMPARE(m_finished.at(5), qMakePair(SlaveRequests::kVideoDownload, 1));
        QCOMPARE(slavefixture::readFile(folder + QStringLiteral("/片头.mp4")), content);
    }
};

QTEST_GUILESS_MAIN(TestSlaveWithHost)
#include "tst_slave_with_host.moc"
