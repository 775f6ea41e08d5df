// Opening and closing the hall: the open-hall list, Wake-on-LAN and the schedule; shutdown
// datagrams to the terminals, the close checks, the close-hall list and the host's power-off.
// Every send to a device goes through the device sender, which waits on no device.
#include "udp_server.h"

#include "cardnetworks.h"
#include "device_address.h"
#include "device_sender.h"
#include "ipv4text.h"
#include "m_terminal.h"
#include "powercontrol.h"
#include "startdeliveries.h"
#include "sysenvironment.h"
#include "this_host.h"
#include "wakeonlan.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QMutexLocker>
#include <QTimer>
#include <QUdpSocket>

#include <memory>

// Six groups of at least two characters; the first two of each count.
QByteArray Udp_Server::wakeOnLanPacket(const QString& mac)
{
    return WakeOnLan::packetForText(mac);
}

QVector<Udp_Server::TerminalView> Udp_Server::terminalViews() const
{
    QVector<TerminalView> views;
    // The message server flips the online flags under this lock; the sends happen without it.
    QMutexLocker locker(&m_env->recordMapsLock());
    const TerminalRecords* terminals = m_env->terminals();
    if (!terminals)
        return views;
    const TerminalList& unaddressed = m_env->unaddressedTerminals();
    views.reserve(unaddressed.size() + terminals->size());
    // Rows without an address come first, as number 0 would; each is a terminal of its own.
    for (int i = 0; i < unaddressed.size(); ++i) {
        const M_Terminal* terminal = unaddressed.at(i).data();
        views.append({0, terminal->ipv4Adress(), terminal->terminalName(), terminal->mac(), terminal->isOnline(),
                      (quint64(1) << 32) | quint64(i)});
    }
    for (auto it = terminals->constBegin(); it != terminals->constEnd(); ++it) {
        const M_Terminal* terminal = it.value().data();
        views.append({it.key(), terminal->ipv4Adress(), terminal->terminalName(), terminal->mac(), terminal->isOnline(),
                      it.key()});
    }
    return views;
}

namespace {

// The cards as they are, read again once they may have changed: where each command or packet of
// the start's opening goes is judged as it goes, and a burst of packets should not read the
// cards once per packet.
class FreshCards
{
public:
    const CardNetworks& get()
    {
        if (!m_age.isValid() || m_age.elapsed() >= kMaxAgeMs) {
            m_cards = CardNetworks::current();
            m_age.start();
        }
        return m_cards;
    }

private:
    static constexpr qint64 kMaxAgeMs = 50;
    CardNetworks m_cards;
    QElapsedTimer m_age;
};

quint32 ipv4Of(const QString& address)
{
    bool isIpv4 = false;
    const quint32 ip = QHostAddress(address).toIPv4Address(&isIpv4);
    return isIpv4 ? ip : 0;
}

// A routed connect of the start's opening as its routes move.
DeviceSender::RouteCheck routeCheck(StartDeliveries* start, int index)
{
    return [start, index] { return start->routeMoved(index, CardNetworks::current()); };
}

// One command of the start's opening, the way it goes now; the start's tracking hears whether
// it was delivered once the send has ended, then `ended`. Nothing goes once a later request for its
// device has been delivered or is still with the sender, asked in the sender's thread as it is
// handed over. A TCP command that goes by the routes starts its connect afresh, in its place, once
// the routes lead to its device out of another card that is up: it then goes out of that card,
// with that card's source address, and the line of that going says why. A device named by a host
// name is known by its name and connected to at the address it resolved to.
void sendStartCommand(StartDeliveries* start, int index, const StartDeliveries::Item& item, StartDeliveries::Way way,
                      const DeviceSender::Done& ended)
{
    const DeviceSender::Done report = [start, index, ended](bool delivered) {
        start->sent(index, delivered);
        if (ended)
            ended(delivered);
    };
    const DeviceSender::Admit admit = [start, index] { return start->admit(index); };
    DeviceSender* sender = DeviceSender::instance();
    // Whenever it goes, it is the start's opening's.
    const DeviceSender::Request request{item.request, item.epoch};
    if (item.kind != StartDeliveries::Kind::Tcp) {
        sender->sendUdp(item.address, item.port, item.payloads, report, request, admit);
        return;
    }
    DeviceSender::TcpSend send;
    send.address = item.address;
    send.port = item.port;
    send.payloads = item.payloads;
    send.done = report;
    send.request = request;
    send.admit = admit;
    if (item.isNamed())
        send.connectTo = item.sendAddress();
    if (way == StartDeliveries::Way::Routes)
        send.routeCheck = routeCheck(start, index);
    sender->sendTcp(send);
}

// A TCP device named by a host name: the system's resolver is asked from the main thread's event
// loop (it answers from a thread of its own), and the command goes, or waits, as its address says.
void resolveStartCommand(StartDeliveries* start, int index, const StartDeliveries::Item& item,
                         const DeviceSender::Done& ended)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        start->resolved(index, 0, CardNetworks::current());
        if (ended)
            ended(false);
        return;
    }
    QMetaObject::invokeMethod(app, [start, index, item, ended, app] {
        QHostInfo::lookupHost(item.address.trimmed(), app, [start, index, item, ended](const QHostInfo& info) {
            StartDeliveries::Item named = item;
            for (const QHostAddress& address : info.addresses()) {
                bool isIpv4 = false;
                named.destination = address.toIPv4Address(&isIpv4);
                if (isIpv4)
                    break;
                named.destination = 0;
            }
            const StartDeliveries::Way way = start->resolved(index, named.destination, CardNetworks::current());
            if (way == StartDeliveries::Way::Hold) {
                if (ended)
                    ended(false);
                return;
            }
            // A name of this PC itself goes too, once, as any command to it does.
            sendStartCommand(start, index, named, way, ended);
        });
    });
}

// A command of the start's opening that goes now, the way it was judged; a name is resolved first.
void goStartCommand(StartDeliveries* start, int index, const StartDeliveries::Item& item, StartDeliveries::Way way,
                    const DeviceSender::Done& ended)
{
    if (way == StartDeliveries::Way::Resolve)
        resolveStartCommand(start, index, item, ended);
    else
        sendStartCommand(start, index, item, way, ended);
}

// The start's opening: each network part of its list is offered as its turn comes, and goes
// the way its device lies. The hook decides, in the sender's step; the sender sends.
DeviceSender::NetworkHook startNetworkHook(StartDeliveries* start)
{
    auto cards = std::make_shared<FreshCards>();
    return [start, cards](const DeviceSender::NetworkPart& part) {
        StartDeliveries::Item item;
        item.kind = part.tcp ? StartDeliveries::Kind::Tcp : StartDeliveries::Kind::Udp;
        item.address = part.address;
        item.port = part.port;
        item.payloads = part.payloads;
        item.destination = part.tcp ? DeviceAddress::of(part.address).ipv4() : ipv4Of(part.address);
        item.request = part.request.id;
        item.epoch = part.request.epoch;
        int index = -1;
        const StartDeliveries::Way way = start->offer(item, cards->get(), &index);
        DeviceSender::Routing routing;
        if (way == StartDeliveries::Way::Hold)
            return routing;
        if (way == StartDeliveries::Way::Resolve) {
            // Handed over once its name resolves, outside the sender's step.
            resolveStartCommand(start, index, item, DeviceSender::Done());
            return routing;
        }
        routing.go = true;
        routing.done = [start, index](bool delivered) { start->sent(index, delivered); };
        if (part.tcp && way == StartDeliveries::Way::Routes)
            routing.routeCheck = routeCheck(start, index);
        return routing;
    };
}

// Where a terminal's packet of the start's opening goes, judged as its turn in the burst comes:
// to the networks it has not gone to yet; one held for its card goes nowhere now. `index`: the
// terminal's entry when it was offered before (what became due later), else -1 and it is offered
// here.
QVector<WakeTarget> startWakeTargets(StartDeliveries* start, FreshCards& fresh, const WakeTerminal& terminal, int index,
                                     WakeDrain::WakeSent* sent)
{
    const CardNetworks& cards = fresh.get();
    if (index < 0) {
        StartDeliveries::Item item;
        item.kind = StartDeliveries::Kind::Wake;
        item.name = terminal.name;
        item.mac = terminal.mac;
        item.packet = terminal.packet;
        item.destination = terminal.address;
        if (start->offer(item, cards, &index) == StartDeliveries::Way::Hold)
            return {};
    }
    const QVector<WakeTarget> targets = start->wakeTargets(index, cards);
    if (targets.isEmpty()) {
        // Nothing up to send to now: it waits for a network as it would have before.
        start->sent(index, false);
        return targets;
    }
    *sent = [start, index](bool allSent, const QVector<WakeTarget>& stalled, const QVector<WakeTarget>& linkLost) {
        start->wakeSent(index, allSent, stalled, linkLost);
    };
    return targets;
}

}  // namespace

// ---- opening ----

// Server thread: the opening is handed to the device sender, and this thread takes the next
// datagram at once. The sender starts the open-hall list's rows in order, then wakes the terminals
// as the card takes the packets, then this reloads the schedule. A close taken meanwhile ends what
// of it has not gone.
void Udp_Server::openHall(StartDeliveries* start)
{
    endCloseRuns();
    qDebug().noquote() << QStringLiteral("准备打开所有电源开关========================");
    QStringList skipped;
    DeviceSender::Opening opening;
    opening.rows = ForwardRow::listOf(m_env->openAllForwardsSnapshot());
    opening.terminals = wakeList(&skipped);

    // An opening other than the start's reads the cards once, as its packets begin; each packet
    // goes to the broadcast of the card network that holds the terminal's address (on a /24, the
    // address with its last byte 255), out of that card; one that no card's network holds goes to
    // every live network. A network two cards hold gets it once, out of the card its route uses.
    struct WakePass
    {
        CardNetworks cards;
        FreshCards fresh;
        int notSent = 0;
    };
    auto pass = std::make_shared<WakePass>();
    opening.wakeBegins = [pass, skipped, start] {
        qDebug().noquote() << QStringLiteral("准备网络唤醒所有电脑========================");
        for (const QString& line : skipped)
            qDebug().noquote() << line;
        if (!start)
            pass->cards = CardNetworks::current();
    };
    if (start) {
        opening.request = start->request();
        opening.network = startNetworkHook(start);
        opening.route = [start, pass](const WakeTerminal& terminal, WakeDrain::WakeSent* sent) {
            return startWakeTargets(start, pass->fresh, terminal, -1, sent);
        };
    } else {
        opening.route = [pass](const WakeTerminal& terminal, WakeDrain::WakeSent*) {
            const QVector<WakeTarget> targets = pass->cards.wakeTargets(terminal.address);
            if (targets.isEmpty())
                ++pass->notSent;
            return targets;
        };
    }
    opening.finished = [this, pass, start] {
        // Terminals that could not be woken: no live card at all, or their own card not live yet.
        if (pass->notSent > 0 && !pass->cards.hasLiveNetwork())
            qDebug().noquote() << QStringLiteral("本机没有网络地址，%1个终端的网络唤醒无法发送").arg(pass->notSent);
        else if (pass->notSent > 0)
            qDebug().noquote() << QStringLiteral("%1个终端所在网段的网卡未连通，网络唤醒无法发送").arg(pass->notSent);
        if (m_env->getFunction_Number() & kScheduleBit)
            m_env->loadTimerSchedule();
        qDebug().noquote() << QStringLiteral("展馆开启完毕========================");
        if (start)
            start->firstGoingDone();
    };
    DeviceSender::instance()->sendOpening(opening);
}

// The terminals with a MAC that makes a packet, in the order of terminalViews(); the lines about
// the others, for when the packets begin.
QVector<WakeTerminal> Udp_Server::wakeList(QStringList* skipped) const
{
    QVector<WakeTerminal> terminals;
    for (const TerminalView& terminal : terminalViews()) {
        if (terminal.mac.isEmpty()) {
            *skipped << QStringLiteral("终端尚未激活，Mac地址为空，请在中控主机程序启动后启动终端程序！");
            continue;
        }
        const QByteArray packet = wakeOnLanPacket(terminal.mac);
        if (packet.isEmpty()) {
            *skipped << QStringLiteral("终端Mac地址格式不正确，无法网络唤醒：") + terminal.name + QLatin1Char(' ') + terminal.mac;
            continue;
        }
        terminals.append({terminal.name, terminal.mac, packet, terminal.ipv4});
    }
    return terminals;
}

// Server thread, queued by the start's watch: behind any close taken before it. What is due is
// handed to the device sender; each outcome reaches the start's tracking as its send ends.
void Udp_Server::deliverStartDue()
{
    StartDeliveries* start = m_startDeliveries;
    if (!start)
        return;
    start->deliveryStarted();
    FreshCards fresh;
    QVector<WakeTerminal> wakes;
    while (const std::optional<StartDeliveries::Due> due = start->nextDue(fresh.get())) {
        const int index = due->index;
        if (due->item.kind == StartDeliveries::Kind::Wake) {
            wakes.append({due->item.name, due->item.mac, due->item.packet, due->item.destination, index});
            continue;
        }
        goStartCommand(start, due->index, due->item, due->way, DeviceSender::Done());
    }
    if (wakes.isEmpty())
        return;
    // The packets go as a burst of the start's opening: behind any burst under way, ended by a close.
    auto cards = std::make_shared<FreshCards>();
    DeviceSender::instance()->wakeForOpening(wakes, [start, cards](const WakeTerminal& terminal, WakeDrain::WakeSent* sent) {
        return startWakeTargets(start, *cards, terminal, terminal.tag, sent);
    });
}

// ---- closing ----

// Server thread. An opening taken while the hall is being closed is the operator's last word:
// the run's checks stop and what it has not sent yet does not go. Terminals already sent the
// shutdown datagram are left as they are. A run whose list and power-off have gone is over, and
// the opening says nothing about it.
void Udp_Server::endCloseRuns()
{
    const int run = m_run.loadAcquire();
    // Read before the lock: a settings getter takes locks of its own.
    const bool powerOffConfigured = m_env->isShutdownAfterCloseAll();
    bool checks = false;
    bool list = false;
    bool powerOff = false;
    {
        QMutexLocker locker(&m_closeStepsLock);
        if (run <= m_endedRun.loadRelaxed())
            return;
        checks = run != m_finishedRun;
        list = checks || !m_closeListsDue.isEmpty() || !m_closeListsUnderWay.isEmpty();
        powerOff = !m_powerOffsDue.isEmpty() || (list && powerOffConfigured);
        m_closeListsDue.clear();
        m_closeListsUnderWay.clear();
        m_powerOffsDue.clear();
        m_endedRun.storeRelease(run);
    }
    if (checks)
        emit stop_timer(run);
    // What of the close list has not been written does not go, also once all its rows have
    // started: a device that was off must not get it after the opening's commands.
    DeviceSender::instance()->endUnwantedRuns();
    if (!list && !powerOff)
        return;
    qDebug().noquote() << QStringLiteral("收到开馆指令，闭馆流程中止：")
                                  + (list ? QStringLiteral("不再关闭开关") : QStringLiteral("开关已关闭"))
                                  + (powerOff ? QStringLiteral("，主机不再关机") : QString());
}

// The list's rows start one after the other; an opening taken before its last command has gone
// stops the rest. The power-off goes its delay after the list's last command has gone or failed.
void Udp_Server::sendCloseListOfRun(int run)
{
    const bool powerOff = m_env->isShutdownAfterCloseAll();
    {
        QMutexLocker locker(&m_closeStepsLock);
        if (!m_closeListsDue.remove(run))
            return;
        m_closeListsUnderWay.insert(run);
        if (powerOff)
            m_powerOffsDue.insert(run);
    }
    DeviceSender::Rows hooks;
    hooks.wanted = [this, run] { return run > m_endedRun.loadAcquire(); };
    hooks.finished = [this, run, powerOff] {
        {
            QMutexLocker locker(&m_closeStepsLock);
            m_closeListsUnderWay.remove(run);
        }
        if (powerOff)
            QTimer::singleShot(m_timings.powerOffDelay, Qt::PreciseTimer, this, [this, run] { powerOffAfterRun(run); });
    };
    DeviceSender::instance()->sendRows(ForwardRow::listOf(m_env->closeAllForwardsSnapshot()), hooks);
}

void Udp_Server::powerOffAfterRun(int run)
{
    {
        QMutexLocker locker(&m_closeStepsLock);
        if (!m_powerOffsDue.remove(run))
            return;
    }
    PowerControl::current()->powerOff();
}

// Server thread. A run already under way gives way to a new one: the datagrams go out again and
// the checks count from zero (the first check of the new run starts the count).
void Udp_Server::closeHall()
{
    const int run = m_run.fetchAndAddOrdered(1) + 1;
    qDebug().noquote() << QStringLiteral("一键闭馆===Receive one cmd of close exhibition!");
    closeAllTerminals(run);
    emit start_timer(run);
}

void Udp_Server::closeAllTerminals(int run)
{
    qDebug().noquote() << QStringLiteral("开始关闭所有终端(关闭所有电脑)!");
    sendShutdownDatagrams(run, false);
}

void Udp_Server::closeOnlineTerminals(int run)
{
    qDebug().noquote() << QStringLiteral("开始关闭所有终端(关闭所有在线的电脑)!");
    sendShutdownDatagrams(run, true);
}

// A terminal is known by its key, the number its connection is matched with; its text is what
// its hello last claimed. A text that names this PC marks a mistyped row or a terminal that
// claims the host's address: shutting it down could power off the host. A text that cannot be
// read says nothing about the key.
const QString* Udp_Server::reasonToSkip(const TerminalView& terminal, const ThisHost& host)
{
    static const QString noAddress = QStringLiteral("终端地址不是IPv4地址，不发送关机指令：");
    static const QString ownAddress = QStringLiteral("终端地址是本机地址，不发送关机指令：");
    if (terminal.ipv4 == 0)
        return &noAddress;
    quint32 named = 0;
    if (host.isReachedBy(terminal.ipv4) || (Ipv4Text::parseDecimal(terminal.address, &named) && host.isReachedBy(named)))
        return &ownAddress;
    return nullptr;
}

// A datagram that cannot be sent is left to the next check. The lines for the datagrams sent
// are logged once all have gone out, so a large hall is not kept waiting for its log.
void Udp_Server::sendShutdownDatagrams(int run, bool onlineOnly)
{
    const QVector<TerminalView> terminals = terminalViews();
    const ThisHost host = ThisHost::current();
    QVector<const TerminalView*> sent;
    sent.reserve(terminals.size());
    QUdpSocket socket;
    for (const TerminalView& terminal : terminals) {
        if (onlineOnly && !terminal.online)
            continue;
        if (const QString* reason = reasonToSkip(terminal, host)) {
            warnOnce(run, terminal, *reason);
            continue;
        }
        if (socket.writeDatagram(kShutdownDatagram, QHostAddress(terminal.ipv4), kPort) >= 0)
            sent.append(&terminal);
    }
    for (const TerminalView* terminal : qAsConst(sent))
        qDebug().noquote() << QStringLiteral("向") + QHostAddress(terminal->ipv4).toString() + QStringLiteral("===")
                                  + terminal->name + QStringLiteral("发送UDP指令OK！");
}

void Udp_Server::warnOnce(int run, const TerminalView& terminal, const QString& text)
{
    QMutexLocker locker(&m_warnedLock);
    if (run != m_warnedRun) {
        m_warnedRun = run;
        m_warned.clear();
    }
    if (m_warned.contains(terminal.id))
        return;
    m_warned.insert(terminal.id);
    qWarning().noquote() << text << terminal.name << terminal.address;
}

int Udp_Server::closeChecks() const
{
    return m_checkedRun == m_run.loadAcquire() ? m_checkCount : 0;
}

// Main thread. The run ends once every terminal that is sent the shutdown datagram is offline,
// or at the tenth check. Rows that are skipped are left out of the count whatever their state:
// counted as offline, they would let one terminal that is still on end the run.
void Udp_Server::check_all_computer_Offline(int run)
{
    // A check the timer made for an older run, or one it queued while the main thread was held
    // up after this run's finish was decided: a second finish would send the close-hall list and
    // power off once more.
    // A check queued before an opening ended the run finds it ended.
    if (run != m_run.loadAcquire() || run == m_finishedRun || run <= m_endedRun.loadAcquire())
        return;
    if (run != m_checkedRun) {
        m_checkedRun = run;
        m_checkCount = 0;
    }
    const int check = ++m_checkCount;
    qDebug().noquote() << QStringLiteral("开始检查所有终端是否关闭!");
    const QVector<TerminalView> terminals = terminalViews();
    const ThisHost host = ThisHost::current();
    int offline = 0;
    int othersOnline = 0;
    bool hostListed = false;
    for (const TerminalView& terminal : terminals) {
        if (!terminal.online)
            ++offline;
        // Key 0 is a text that is no address at all, not this PC.
        if (reasonToSkip(terminal, host)) {
            hostListed = hostListed || terminal.ipv4 != 0;
            continue;
        }
        if (terminal.online)
            ++othersOnline;
    }
    qDebug().noquote() << QStringLiteral("已经关闭的智能终端数是===") + QString::number(offline);

    if (othersOnline > 0 && check < kMaxCloseChecks) {
        qDebug().noquote() << QString::number(othersOnline)
                                  + (hostListed ? QStringLiteral("个非主机智能终端没有关闭==============")
                                                : QStringLiteral("个智能终端没有关闭=============="));
        closeOnlineTerminals(run);
        return;
    }
    {
        QMutexLocker locker(&m_closeStepsLock);
        // An opening ended the run while this check was under way.
        if (run <= m_endedRun.loadRelaxed())
            return;
        m_finishedRun = run;
        m_closeListsDue.insert(run);
    }
    qDebug().noquote() << QStringLiteral("开始关闭所有开关==============");
    emit stop_timer(run);
    // A pause on the event loop: the host keeps serving its clients meanwhile. A new close
    // command in the pause starts its own run; this one still sends its list, unless an opening
    // comes first.
    QTimer::singleShot(m_timings.closeListPause, Qt::PreciseTimer, this, [this, run] { sendCloseListOfRun(run); });
}
