// What is left of a request for a device ends with the request. Six hosts side by side in real
// time (silent_hall_fixture.h), each with a silent device S across the hall's router that listens
// on the router's PC and is reached once brought back. Each host is sent a close as soon as its
// command server is up: it cancels the start's opening, so S hears only what its scene sends it;
// in the scenes that begin with a close, it is that close.
//
// - A close list with four commands to S; 37 s after the list an operator's opening whose list has
//   one command to S, S back 4 s later: S gets the opening's command only, once, and one line says
//   the close list's four commands to S do not go. The same with a press at S instead of the
//   opening: the press only, and once S answers one line says the close's four were ended by a
//   newer command.
// - An operator's opening with three commands to S, closed 3 s in (the close list has a live
//   device's datagram and powers the host off); S back 40 s after the opening gets nothing, and
//   one line says the opening's three commands to S do not go. No connect to S failed: the sender
//   ended it itself.
// - A close list with three commands to S, an opening 29 s after the list (before the first
//   connect's limit), S back 4 s after the opening: nothing of the close reaches S, and one line
//   says so. Where the opening's list has a command to S, that arrives, once.
// - A close list with five commands to S, which never comes back, and the power-off: the power-off
//   within 80 s of the list (two connect limits and its 8 s), once; one line says S did not answer
//   twice and its five commands do not go.
#include "silent_hall_fixture.h"
#include "timed_log.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <vector>

using namespace silenthall;

namespace {

const QByteArray kClose = QByteArrayLiteral("OPBG0101##");
const QByteArray kOpen = QByteArrayLiteral("OPKG0101##");
const QString kStartOpeningCancelled = QStringLiteral("收到闭馆指令，启动时等待中的开馆取消");
const QString kOpening = QStringLiteral("准备打开所有电源开关");
const QString kPowerOffBit = QuorvanePc::setting(QStringLiteral("Function_Number"), 0x200);
// A forward row's bits: in the open-hall list, in the close-hall list; neither: an operation.
constexpr int kOpenList = 0x20;
constexpr int kCloseList = 0x40;
constexpr int kOperation = 0;

// Each line that ends commands to a device: why, the device and how many commands.
struct EndLine
{
    QString why;
    QRegularExpression pattern;
};
const QList<EndLine> kEndLines = {
    {QStringLiteral("no answer twice"),
     QRegularExpression(QStringLiteral("设备([0-9.]+:\\d+)两次(?:未应答|未能连接（.*）|发送失败)，(\\d+)条指令不再发送"))},
    {QStringLiteral("superseded"),
     QRegularExpression(QStringLiteral("设备([0-9.]+:\\d+)有新的指令，此前未发出的(\\d+)条指令不再发送"))},
    {QStringLiteral("list ended"),
     QRegularExpression(QStringLiteral("指令列表已中止，设备([0-9.]+:\\d+)的(\\d+)条指令不再发送"))},
};

// A command to S that is still under way when S comes back reaches it within this: a connect
// sends its SYNs at most 8 s apart (and is started afresh every 10 s), with slack for a loaded
// machine. What has not come by then is not coming.
constexpr qint64 kReachedAfterBackMs = 15000;
// A line about a request's end comes within this of the command that ended it.
constexpr qint64 kLineMs = 2000;
// The power-off goes 8 s after the close list's last command has gone or ended.
constexpr qint64 kPowerOffFromMs = 7000;
constexpr qint64 kPowerOffToMs = 12000;
// A host's command server is up within this of its start, and a scene is over within this of its
// first close (its figures show what is missing after that).
constexpr qint64 kCommandServerWithinMs = 90000;
constexpr qint64 kSceneWithinMs = 120000;
// Every scene is over well before this.
constexpr int kSceneMaxMs = 200000;

// One host, its silent device S, a live device in this test's namespace for the lists' datagrams,
// and what the host logged with times.
class RequestScene : public Scene
{
public:
    RequestScene(Hall& hall, const QString& name, int lastByte, quint16 devicePort)
        : Scene(hall, name, lastByte), m_devicePort(devicePort)
    {
    }

    bool listen(QString* error)
    {
        m_device = router().deviceBehind(m_devicePort);
        m_live = std::make_unique<DatagramDevice>(m_devicePort, clock());
        if (m_device->isListening() && m_live->isBound())
            return true;
        *error = QStringLiteral("a device cannot listen");
        return false;
    }

    QStringList faults(QStringList* figures) override
    {
        if (m_closeAt < 0)
            return {QStringLiteral("the command server never came up")};
        QStringList faults;
        // Nothing went to S before the scene's own sends: the close came before the start's opening.
        if (count(kStartOpeningCancelled) != 1)
            faults << QStringLiteral("the first close did not cancel the start's opening");
        if (count(kOpening) != m_openings)
            faults << QStringLiteral("%1 openings ran, %2 sent").arg(count(kOpening)).arg(m_openings);
        return faults << sceneFaults(figures);
    }

protected:
    virtual QStringList sceneFaults(QStringList* figures) = 0;

    // Over once nothing more can reach S (a while after its return and after the last thing it
    // got), or when its time is up.
    bool isDone(qint64 now) override
    {
        if (m_closeAt < 0)
            return now > kCommandServerWithinMs;
        const qint64 last = m_device->receivedAt().value(m_device->receivedAt().size() - 1, -1);
        return (m_backAt >= 0 && now > qMax(m_backAt, last) + kReachedAfterBackMs) || now > m_closeAt + kSceneWithinMs;
    }

    // Moments are counted from this in the figures, once known: the first close's list.
    virtual qint64 origin() const { return listAt(m_closeAt); }

    // Rows "close 1", "close 2"… sending S "CLOSE-1", "CLOSE-2"… in the close-hall list; "open 1"…
    // in the open-hall list.
    QStringList silentRows(int list, int commands) const
    {
        const QString name = list == kCloseList ? QStringLiteral("close") : QStringLiteral("open");
        const QByteArray command = name.toLatin1().toUpper() + '-';
        QStringList rows;
        for (int i = 1; i <= commands; ++i)
            rows << silentRow(name + QStringLiteral(" %1").arg(i), list, command + QByteArray::number(i));
        return rows;
    }

    QString device() const { return silent() + QLatin1Char(':') + QString::number(m_devicePort); }

    // A row with a TCP command (bit 0x08) to S; one with a datagram (0x10) to the live device.
    QString silentRow(const QString& name, int bits, const QByteArray& command) const
    {
        return forwardRow(name, bits | 0x08, silent(), m_devicePort, QString(), 0, {QString::fromLatin1(command)});
    }
    QString liveRow(const QString& name, int bits, const QByteArray& command) const
    {
        return forwardRow(name, bits | 0x10, QString(), 0, HallNetwork::address(kPanelByte), m_devicePort,
                          {QString::fromLatin1(command)});
    }

    // Sends the first close once the command server is up (the start's opening waits 5 s from the
    // start). False until it has gone.
    bool closedAtStart(qint64 now)
    {
        if (!m_log) {
            m_log = std::make_unique<TimedLog>(host(), clock());
            m_power = std::make_unique<hallbox::PowerWatch>(host(), clock());
        }
        if (m_closeAt < 0 && seenAt(kCommandServerUp) >= 0) {
            m_closeAt = now;
            sendCommand(kClose);
        }
        return m_closeAt >= 0;
    }

    qint64 open(qint64 now)
    {
        ++m_openings;
        sendCommand(kOpen);
        return now;
    }

    // S comes back at that moment (none while it is -1).
    void bringBackAt(qint64 now, qint64 at)
    {
        if (m_backAt >= 0 || at < 0 || now < at)
            return;
        m_backAt = now;
        if (!bringSilentBack())
            qWarning() << "the silent device could not be brought back";
    }

    qint64 listAt(qint64 from) const { return from < 0 ? -1 : router().firstSynTo(silent(), from); }

    QString at(qint64 moment) const { return QString::number(moment < 0 ? -1 : moment - origin()); }

    // S got exactly these commands, each on a connection of its own, in this order.
    QStringList deviceFaults(const QList<QByteArray>& expected, QStringList* figures) const
    {
        QStringList got;
        for (int i = 0; i < m_device->data.size(); ++i)
            got << QStringLiteral("%1 at %2").arg(QString::fromLatin1(m_device->data.at(i)), at(m_device->times.at(i)));
        QStringList syns;
        for (qint64 syn : router().synsTo(silent()))
            syns << at(syn);
        *figures << QStringLiteral("S back at %1; SYNs to S at [%2]; S got [%3]")
                        .arg(at(m_backAt), syns.join(QStringLiteral(", ")), got.join(QStringLiteral(", ")));
        if (m_backAt < 0)
            return {QStringLiteral("S was never brought back")};
        if (m_device->received() == expected)
            return {};
        return {QStringLiteral("S got [%1], expected [%2]").arg(joined(m_device->received()), joined(expected))};
    }

    // The lines ending commands to S are exactly the expected ones ("<why> <count>"), each within
    // kLineMs after `cause` when it is known.
    QStringList endFaults(const QStringList& expected, qint64 cause, QStringList* figures, qint64 withinMs = kLineMs)
    {
        m_log->read();
        QStringList ends;
        QStringList timed;
        qint64 firstAfterCause = -1;
        for (int i = 0; i < m_log->lines.size(); ++i) {
            for (const EndLine& end : kEndLines) {
                const QRegularExpressionMatch match = end.pattern.match(m_log->lines.at(i));
                if (match.hasMatch() && match.captured(1) == device()) {
                    ends << end.why + QLatin1Char(' ') + match.captured(2);
                    timed << ends.last() + QStringLiteral(" at ") + at(m_log->times.at(i));
                    if (cause >= 0 && ends.size() == 1)
                        firstAfterCause = m_log->times.at(i) - cause;
                }
            }
        }
        *figures << QStringLiteral("lines ending commands to S: [%1]").arg(timed.join(QStringLiteral(", ")));
        QStringList faults;
        if (ends != expected)
            faults << QStringLiteral("lines ending commands to S: [%1], expected [%2]")
                          .arg(ends.join(QStringLiteral(", ")), expected.join(QStringLiteral(", ")));
        else if (cause >= 0)
            check(faults, outside(QStringLiteral("the line after what ended the commands"), firstAfterCause, 0, withinMs));
        return faults;
    }

    // When each connect or write that failed was logged.
    QList<qint64> failedAt()
    {
        m_log->read();
        QList<qint64> times;
        for (int i = 0; i < m_log->lines.size(); ++i) {
            if (m_log->lines.at(i).contains(kFailed))
                times << m_log->times.at(i);
        }
        return times;
    }

    // Connects to S that failed at their limit (or writes), and commands delivered, as logged
    // (-1: not counted).
    QStringList outcomeFaults(int failed, int sent, QStringList* figures)
    {
        QStringList failures;
        for (qint64 failure : failedAt())
            failures << at(failure);
        *figures << QStringLiteral("failures logged at [%1]; %2 delivered")
                        .arg(failures.join(QStringLiteral(", ")))
                        .arg(count(kSent));
        QStringList faults;
        if (failed >= 0 && count(kFailed) != failed)
            faults << QStringLiteral("'%1' logged %2 times, %3 expected").arg(kFailed).arg(count(kFailed)).arg(failed);
        if (count(kSent) != sent)
            faults << QStringLiteral("'%1' logged %2 times, %3 expected").arg(kSent).arg(count(kSent)).arg(sent);
        return faults;
    }

    // The live device got this datagram once.
    QStringList liveFaults(const QByteArray& expected, QStringList* figures) const
    {
        *figures << QStringLiteral("the live device got [%1] at [%2]")
                        .arg(joined(m_live->data), m_live->times.isEmpty() ? QString() : at(m_live->times.first()));
        if (m_live->data == QList<QByteArray>{expected})
            return {};
        return {QStringLiteral("the live device got [%1], expected [%2]")
                    .arg(joined(m_live->data), QString::fromLatin1(expected))};
    }

    quint16 m_devicePort;
    std::unique_ptr<TcpDevice> m_device;
    std::unique_ptr<DatagramDevice> m_live;
    std::unique_ptr<TimedLog> m_log;
    std::unique_ptr<hallbox::PowerWatch> m_power;
    qint64 m_closeAt = -1;
    qint64 m_backAt = -1;
    int m_openings = 0;
};

// The close list: four commands to S. 37 s after the list, a later request for S: an operator's
// opening whose list has one command to S, or a press at S. S back 4 s after that.
class LaterRequestScene : public RequestScene
{
public:
    enum class Later { Opening, Press };

    LaterRequestScene(Hall& hall, const QString& name, int lastByte, quint16 devicePort, Later later)
        : RequestScene(hall, name, lastByte, devicePort), m_later(later)
    {
    }

protected:
    QStringList rows() override
    {
        QStringList all = silentRows(kCloseList, kCloseCommands);
        if (m_later == Later::Opening)
            return all << silentRow(QStringLiteral("open"), kOpenList, laterCommand());
        return all << silentRow(QStringLiteral("press"), kOperation, laterCommand());
    }

    void step(qint64 now) override
    {
        if (!closedAtStart(now))
            return;
        const qint64 list = listAt(m_closeAt);
        if (m_laterAt < 0 && list >= 0 && now >= list + kLaterAfterListMs) {
            if (m_later == Later::Opening) {
                m_laterAt = open(now);
            } else {
                m_laterAt = now;
                sendCommand(codeOf(QStringLiteral("press")));
            }
        }
        bringBackAt(now, m_laterAt < 0 ? -1 : m_laterAt + kBackAfterLaterMs);
    }

    QStringList sceneFaults(QStringList* figures) override
    {
        const qint64 list = listAt(m_closeAt);
        if (list < 0)
            return {QStringLiteral("no SYN to S: the close list never went")};
        *figures << QStringLiteral("the list %1 ms after the close; the later request at %2")
                        .arg(list - m_closeAt)
                        .arg(at(m_laterAt));
        QStringList faults = deviceFaults({laterCommand()}, figures);
        if (!m_device->times.isEmpty() && m_backAt >= 0)
            check(faults, outside(QStringLiteral("the later command after S came back"), m_device->times.first() - m_backAt,
                                  0, kReachedAfterBackMs));
        // The close's four: its first connect's second try and the three after it. The press ends
        // them as it is given; that is said once S answers.
        if (m_later == Later::Opening)
            faults << endFaults({QStringLiteral("list ended %1").arg(kCloseCommands)}, m_laterAt, figures);
        else
            faults << endFaults({QStringLiteral("superseded %1").arg(kCloseCommands)}, m_backAt, figures, kReachedAfterBackMs);
        // The first connect failed at its limit, before the later request; nothing failed after.
        return faults << outcomeFaults(1, 1, figures);
    }

private:
    QByteArray laterCommand() const { return m_later == Later::Opening ? "OPEN-S" : "PRESS"; }

    static constexpr int kCloseCommands = 4;
    static constexpr qint64 kLaterAfterListMs = 37000;
    static constexpr qint64 kBackAfterLaterMs = 4000;

    Later m_later;
    qint64 m_laterAt = -1;
};

// An operator's opening with three commands to S (the first close ended before its list), closed
// 3 s after its first SYN to S; the close list sends the live device a datagram, then the host
// powers off. S back 40 s after the opening.
class ClosedOpeningScene : public RequestScene
{
public:
    using RequestScene::RequestScene;

protected:
    QStringList rows() override
    {
        return QStringList{kPowerOffBit, liveRow(QStringLiteral("close live"), kCloseList, kLiveCommand)}
               << silentRows(kOpenList, kOpenCommands);
    }

    void step(qint64 now) override
    {
        if (!closedAtStart(now))
            return;
        if (m_openAt < 0 && now >= m_closeAt + kOpenAfterFirstCloseMs)
            m_openAt = open(now);
        const qint64 list = listAt(m_openAt);
        if (m_secondCloseAt < 0 && list >= 0 && now >= list + kCloseAfterListMs) {
            m_secondCloseAt = now;
            sendCommand(kClose);
        }
        bringBackAt(now, list < 0 ? -1 : list + kBackAfterListMs);
    }

    bool isDone(qint64 now) override
    {
        return RequestScene::isDone(now) && (m_closeAt < 0 || !m_power->times.isEmpty() || now > m_closeAt + kSceneWithinMs);
    }

    qint64 origin() const override { return listAt(m_openAt); }

    QStringList sceneFaults(QStringList* figures) override
    {
        if (origin() < 0)
            return {QStringLiteral("no SYN to S: the opening's list never went")};
        const qint64 powerOff = m_power->times.value(0, -1);
        *figures << QStringLiteral("the opening %1 ms after the first close; the close at %2, the power-off at %3")
                        .arg(m_openAt - m_closeAt)
                        .arg(at(m_secondCloseAt), at(powerOff));
        QStringList faults = deviceFaults({}, figures);
        faults << endFaults({QStringLiteral("list ended %1").arg(kOpenCommands)}, m_secondCloseAt, figures);
        faults << outcomeFaults(0, 0, figures);
        // The second close's list, once: the opening ended the first close before its list.
        faults << liveFaults(kLiveCommand, figures);
        if (m_power->texts != QStringList{QStringLiteral("PowerOff [false]")})
            faults << QStringLiteral("power calls [%1], one PowerOff expected").arg(m_power->texts.join(QStringLiteral(", ")));
        if (powerOff >= 0 && !m_live->times.isEmpty())
            check(faults, outside(QStringLiteral("the power-off after the close list"), powerOff - m_live->times.first(),
                                  kPowerOffFromMs, kPowerOffToMs));
        return faults;
    }

private:
    static constexpr int kOpenCommands = 3;
    static constexpr qint64 kOpenAfterFirstCloseMs = 2000;
    static constexpr qint64 kCloseAfterListMs = 3000;
    static constexpr qint64 kBackAfterListMs = 40000;
    inline static const QByteArray kLiveCommand = QByteArrayLiteral("CLOSE-LIVE");

    qint64 m_openAt = -1;
    qint64 m_secondCloseAt = -1;
};

// A close list with three commands to S; 29 s after the list, before its first connect's limit,
// an opening whose list sends the live device a datagram, and in one variant S a command. S back
// 4 s after the opening.
class ReopenScene : public RequestScene
{
public:
    ReopenScene(Hall& hall, const QString& name, int lastByte, quint16 devicePort, bool openingToDevice)
        : RequestScene(hall, name, lastByte, devicePort), m_openingToDevice(openingToDevice)
    {
    }

protected:
    QStringList rows() override
    {
        QStringList all = silentRows(kCloseList, kCloseCommands)
                          << liveRow(QStringLiteral("open live"), kOpenList, kLiveCommand);
        if (m_openingToDevice)
            all << silentRow(QStringLiteral("open"), kOpenList, kOpenCommand);
        return all;
    }

    void step(qint64 now) override
    {
        if (!closedAtStart(now))
            return;
        const qint64 list = listAt(m_closeAt);
        if (m_openAt < 0 && list >= 0 && now >= list + kOpenAfterListMs)
            m_openAt = open(now);
        bringBackAt(now, m_openAt < 0 ? -1 : m_openAt + kBackAfterOpenMs);
    }

    QStringList sceneFaults(QStringList* figures) override
    {
        if (origin() < 0)
            return {QStringLiteral("no SYN to S: the close list never went")};
        *figures << QStringLiteral("the list %1 ms after the close; the opening at %2")
                        .arg(origin() - m_closeAt)
                        .arg(at(m_openAt));
        QStringList faults = deviceFaults(m_openingToDevice ? QList<QByteArray>{kOpenCommand} : QList<QByteArray>(), figures);
        faults << endFaults({QStringLiteral("list ended %1").arg(kCloseCommands)}, m_openAt, figures);
        // The first connect may reach its limit as the opening comes on a loaded machine: its
        // failure is not counted.
        faults << outcomeFaults(-1, m_openingToDevice ? 1 : 0, figures);
        return faults << liveFaults(kLiveCommand, figures);
    }

private:
    static constexpr int kCloseCommands = 3;
    static constexpr qint64 kOpenAfterListMs = 29000;
    static constexpr qint64 kBackAfterOpenMs = 4000;
    inline static const QByteArray kLiveCommand = QByteArrayLiteral("OPEN-LIVE");
    inline static const QByteArray kOpenCommand = QByteArrayLiteral("OPEN-S");

    bool m_openingToDevice;
    qint64 m_openAt = -1;
};

// A close list with five commands to S, which never comes back, and the power-off.
class PowerOffScene : public RequestScene
{
public:
    using RequestScene::RequestScene;

protected:
    QStringList rows() override
    {
        return QStringList{kPowerOffBit} << silentRows(kCloseList, kCloseCommands);
    }

    void step(qint64 now) override { closedAtStart(now); }

    bool isDone(qint64 now) override
    {
        if (m_closeAt < 0)
            return now > kCommandServerWithinMs;
        const qint64 list = origin();
        const qint64 powerOff = m_power->times.value(0, -1);
        return (powerOff >= 0 && now > powerOff + kQuietAfterPowerOffMs) || (list >= 0 && now > list + kWaitMs)
               || now > m_closeAt + kWaitMs + 30000;
    }

    QStringList sceneFaults(QStringList* figures) override
    {
        const qint64 list = origin();
        if (list < 0)
            return {QStringLiteral("no SYN to S: the close list never went")};
        const qint64 powerOff = m_power->times.value(0, -1);
        *figures << QStringLiteral("the list %1 ms after the close; the power-off at %2")
                        .arg(list - m_closeAt)
                        .arg(at(powerOff));
        QStringList faults;
        if (m_power->texts != QStringList{QStringLiteral("PowerOff [false]")})
            faults << QStringLiteral("power calls [%1] within %2 s of the list, one PowerOff expected")
                          .arg(m_power->texts.join(QStringLiteral(", ")))
                          .arg(kWaitMs / 1000);
        if (powerOff >= 0)
            check(faults, outside(QStringLiteral("the power-off after the list"), powerOff - list, kPowerOffFromListMs,
                                  kPowerOffToListMs));
        // Two connect limits, then what is left ends; the power-off follows the second failure.
        faults << outcomeFaults(2, 0, figures);
        const qint64 second = failedAt().value(1, -1);
        if (second >= 0 && powerOff >= 0)
            check(faults, outside(QStringLiteral("the power-off after the second failure"), powerOff - second,
                                  kPowerOffFromMs, kPowerOffToMs));
        return faults << endFaults({QStringLiteral("no answer twice %1").arg(kCloseCommands)}, second, figures);
    }

private:
    static constexpr int kCloseCommands = 5;
    // Two connect limits of 30 s (a coarse timer may end each 5% early), then 8 s; with slack for a
    // loaded machine. One limit per command would make it 158 s.
    static constexpr qint64 kPowerOffFromListMs = 2 * kConnectAtLeastMs + kPowerOffFromMs;
    static constexpr qint64 kPowerOffToListMs = 80000;
    static constexpr qint64 kWaitMs = 95000;
    static constexpr qint64 kQuietAfterPowerOffMs = 5000;
};

}  // namespace

class TestRequestEnds : public QObject
{
    Q_OBJECT
private:
    Hall m_hall;
    Stage m_stage;
    std::vector<std::unique_ptr<LaterRequestScene>> m_later;
    std::unique_ptr<ClosedOpeningScene> m_closedOpening;
    std::vector<std::unique_ptr<ReopenScene>> m_reopen;
    std::unique_ptr<PowerOffScene> m_powerOff;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_hall.create(&error), qPrintable(error));
        m_later.push_back(std::make_unique<LaterRequestScene>(m_hall, QStringLiteral("a close, then an opening"), 51, 46301,
                                                              LaterRequestScene::Later::Opening));
        m_later.push_back(std::make_unique<LaterRequestScene>(m_hall, QStringLiteral("a close, then a press"), 52, 46302,
                                                              LaterRequestScene::Later::Press));
        m_closedOpening = std::make_unique<ClosedOpeningScene>(m_hall, QStringLiteral("an opening closed 3 s in"), 53, 46303);
        m_reopen.push_back(
            std::make_unique<ReopenScene>(m_hall, QStringLiteral("a reopen with nothing for S"), 54, 46304, false));
        m_reopen.push_back(
            std::make_unique<ReopenScene>(m_hall, QStringLiteral("a reopen with a command to S"), 55, 46305, true));
        m_powerOff = std::make_unique<PowerOffScene>(m_hall, QStringLiteral("five commands to S and the power-off"), 56, 46306);
        std::vector<RequestScene*> scenes = {m_later[0].get(), m_later[1].get(), m_closedOpening.get(),
                                             m_reopen[0].get(), m_reopen[1].get(), m_powerOff.get()};
        for (RequestScene* scene : scenes)
            QVERIFY2(scene->listen(&error), qPrintable(scene->name() + QStringLiteral(": ") + error));
        QVERIFY2(m_stage.start(m_hall, std::vector<Scene*>(scenes.begin(), scenes.end()), &error), qPrintable(error));
    }

    void cleanupTestCase() { m_stage.stop(); }

    void aLaterRequestEndsWhatACloseLeft_data()
    {
        QTest::addColumn<int>("scene");
        QTest::newRow("an operator's opening") << 0;
        QTest::newRow("a press") << 1;
    }
    void aLaterRequestEndsWhatACloseLeft()
    {
        QFETCH(int, scene);
        checkWhenOver(*m_later.at(size_t(scene)), kSceneMaxMs);
    }

    void anOpeningACloseEndedSendsNothingMore() { checkWhenOver(*m_closedOpening, kSceneMaxMs); }

    void aReopenEndsWhatACloseLeft_data()
    {
        QTest::addColumn<int>("scene");
        QTest::newRow("nothing for the device") << 0;
        QTest::newRow("a command to the device") << 1;
    }
    void aReopenEndsWhatACloseLeft()
    {
        QFETCH(int, scene);
        checkWhenOver(*m_reopen.at(size_t(scene)), kSceneMaxMs);
    }

    void aSilentDeviceHoldsThePowerOffForTwoConnectLimits() { checkWhenOver(*m_powerOff, kSceneMaxMs); }
};

QTEST_GUILESS_MAIN(TestRequestEnds)
#include "tst_request_ends.moc"
