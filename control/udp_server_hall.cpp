// Opening and closing the hall: the open-hall list, Wake-on-LAN and the schedule; shutdown
// datagrams to the terminals, the close checks, the close-hall list and the host's power-off.
#include "udp_server.h"

#include "cardnetworks.h"
#include "ipv4text.h"
#include "m_terminal.h"
#include "device_commands.h"
#include "powercontrol.h"
#include "startdeliveries.h"
#include "sysenvironment.h"
#include "this_host.h"
#include "vesk_button.h"
#include "wakeonlan.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMutexLocker>
#include <QTimer>
#include <QUdpSocket>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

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

void Udp_Server::all_Start_Open()
{
    Vesk_Button::sendForwardList(m_env->openAllForwardsSnapshot());
}

void Udp_Server::all_Exist_Close()
{
    Vesk_Button::sendForwardList(m_env->closeAllForwardsSnapshot());
    if (m_env->isShutdownAfterCloseAll())
        QTimer::singleShot(m_timings.powerOffDelay, Qt::PreciseTimer, this, [] { PowerControl::current()->powerOff(); });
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

// An IPv4 socket, so that the card goes with each packet (an unbound one would be made for both
// protocols by the first datagram that names a card).
void bindForWake(QUdpSocket& socket)
{
    socket.bind(QHostAddress(QHostAddress::AnyIPv4), 0);
}

// One terminal's packet to each of its targets, each logged; true when every one went out.
bool wakeTerminal(QUdpSocket& socket, const QString& name, const QString& mac, const QByteArray& packet,
                  const QVector<WakeTarget>& targets)
{
    bool all = true;
    for (const WakeTarget& target : targets) {
        const QString where = QHostAddress(target.address).toString() + QStringLiteral("（网卡") + target.card
                              + QStringLiteral("）");
        QString reason;
        if (!Udp_Server::sendWakePacket(socket, packet, target, &reason)) {
            qDebug().noquote() << QStringLiteral("网络唤醒智能终端失败") << name << QStringLiteral("MAC:") << mac << where
                               << reason;
            all = false;
            continue;
        }
        qDebug().noquote() << QStringLiteral("网络唤醒智能终端") << name << QStringLiteral("MAC:") << mac
                           << QStringLiteral("发往") << where;
    }
    return all;
}

// One command or packet of the start's opening, the way it goes now. True when a TCP command
// connected and was written, or anything else went out. A TCP command that goes by the routes
// stops waiting for its connection once a card's network holds its device: it then goes there.
bool sendStartItem(QUdpSocket& wakeSocket, const StartDeliveries::Item& item, StartDeliveries::Way way,
                   const CardNetworks& cards)
{
    switch (item.kind) {
    case StartDeliveries::Kind::Tcp: {
        if (way != StartDeliveries::Way::Routes)
            return sendTcpCommands(item.address, item.port, item.payloads);
        const quint32 ip = item.destination;
        return sendTcpCommands(item.address, item.port, item.payloads,
                               [ip] { return !CardNetworks::current().networksOf(ip).isEmpty(); });
    }
    case StartDeliveries::Kind::Udp:
        return sendUdpCommands(item.address, item.port, item.payloads);
    case StartDeliveries::Kind::Wake:
        break;
    }
    return wakeTerminal(wakeSocket, item.name, item.mac, item.packet, cards.wakeTargets(item.destination));
}

quint32 ipv4Of(const QString& address)
{
    bool isIpv4 = false;
    const quint32 ip = QHostAddress(address).toIPv4Address(&isIpv4);
    return isIpv4 ? ip : 0;
}

}  // namespace

// ---- opening (server thread) ----

void Udp_Server::openHall(StartDeliveries* start)
{
    endCloseRuns();
    qDebug().noquote() << QStringLiteral("准备打开所有电源开关========================");
    if (start) {
        // The serial parts go as in any opening; each network part goes where its card is.
        FreshCards cards;
        QUdpSocket noWakeHere;
        Vesk_Button::sendForwardList(m_env->openAllForwardsSnapshot(), [&](const Vesk_Button::NetworkPart& part) {
            StartDeliveries::Item item;
            item.kind = part.tcp ? StartDeliveries::Kind::Tcp : StartDeliveries::Kind::Udp;
            item.address = part.address;
            item.port = part.port;
            item.payloads = part.payloads;
            item.destination = ipv4Of(part.address);
            const CardNetworks& now = cards.get();
            const StartDeliveries::Way way = start->offer(item, now);
            if (way != StartDeliveries::Way::Hold)
                start->sent(sendStartItem(noWakeHere, item, way, now));
        });
    } else {
        all_Start_Open();
    }
    wakeAllTerminals(start);
    if (m_env->getFunction_Number() & kScheduleBit)
        m_env->loadTimerSchedule();
    qDebug().noquote() << QStringLiteral("展馆开启完毕========================");
    if (start)
        start->firstGoingDone();
}

// The packet is written to the socket's descriptor, so that the system's own reason for a
// failure is at hand. Packets of a large hall outrun a slow card: the send buffer fills, and the
// packet waits for room instead of being dropped.
bool Udp_Server::sendWakePacket(QUdpSocket& socket, const QByteArray& packet, const WakeTarget& target, QString* reason)
{
    const int fd = int(socket.socketDescriptor());
    if (fd < 0) {
        if (reason)
            *reason = socket.errorString();
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kWakeOnLanPort);
    to.sin_addr.s_addr = htonl(target.address);
    iovec bytes{const_cast<char*>(packet.constData()), size_t(packet.size())};
    // The card goes with the packet: a broadcast leaves out of it whatever the routes say.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    if (target.interfaceIndex > 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = target.interfaceIndex;
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    QDeadlineTimer deadline(kWakeSendWaitMs);
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent == ssize_t(packet.size()))
            return true;
        const int error = sent < 0 ? errno : EMSGSIZE;
        if (error == EINTR)
            continue;
        if ((error == EAGAIN || error == EWOULDBLOCK) && !deadline.hasExpired()) {
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, int(deadline.remainingTime()));
            continue;
        }
        if (reason)
            *reason = qt_error_string(error);
        return false;
    }
}

// Each packet goes to the broadcast of the card network that holds the terminal's address (on a
// /24, the address with its last byte 255), out of that card; one that no card's network holds
// goes to every live network. A network two cards hold gets it once, out of the card its route
// uses. The cards are read once per opening; for the start's opening, as each packet goes, and a
// packet whose card is not up yet is held.
void Udp_Server::wakeAllTerminals(StartDeliveries* start)
{
    qDebug().noquote() << QStringLiteral("准备网络唤醒所有电脑========================");
    FreshCards fresh;
    const CardNetworks cards = start ? CardNetworks() : CardNetworks::current();
    const bool networkUp = cards.hasLiveNetwork();
    // Terminals that could not be woken: no live card at all, or their own card not live yet.
    int notSent = 0;
    QUdpSocket socket;
    bindForWake(socket);
    for (const TerminalView& terminal : terminalViews()) {
        if (terminal.mac.isEmpty()) {
            qDebug().noquote() << QStringLiteral("终端尚未激活，Mac地址为空，请在中控主机程序启动后启动终端程序！");
            continue;
        }
        const QByteArray packet = wakeOnLanPacket(terminal.mac);
        if (packet.isEmpty()) {
            qDebug().noquote() << QStringLiteral("终端Mac地址格式不正确，无法网络唤醒：") << terminal.name << terminal.mac;
            continue;
        }
        if (start) {
            StartDeliveries::Item item;
            item.kind = StartDeliveries::Kind::Wake;
            item.name = terminal.name;
            item.mac = terminal.mac;
            item.packet = packet;
            item.destination = terminal.ipv4;
            const CardNetworks& now = fresh.get();
            const StartDeliveries::Way way = start->offer(item, now);
            if (way != StartDeliveries::Way::Hold)
                start->sent(sendStartItem(socket, item, way, now));
            continue;
        }
        const QVector<WakeTarget> targets = cards.wakeTargets(terminal.ipv4);
        if (targets.isEmpty()) {
            ++notSent;
            continue;
        }
        wakeTerminal(socket, terminal.name, terminal.mac, packet, targets);
    }
    if (notSent > 0 && !networkUp)
        qDebug().noquote() << QStringLiteral("本机没有网络地址，%1个终端的网络唤醒无法发送").arg(notSent);
    else if (notSent > 0)
        qDebug().noquote() << QStringLiteral("%1个终端所在网段的网卡未连通，网络唤醒无法发送").arg(notSent);
}

// Server thread, queued by the start's watch: behind any close taken before it.
void Udp_Server::deliverStartDue()
{
    if (!m_startDeliveries)
        return;
    m_startDeliveries->deliveryStarted();
    FreshCards fresh;
    QUdpSocket socket;
    bindForWake(socket);
    while (const std::optional<StartDeliveries::Due> due = m_startDeliveries->nextDue(fresh.get()))
        m_startDeliveries->sent(sendStartItem(socket, due->item, due->way, fresh.get()));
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
        list = checks || !m_closeListsDue.isEmpty();
        powerOff = !m_powerOffsDue.isEmpty() || (list && powerOffConfigured);
        m_closeListsDue.clear();
        m_powerOffsDue.clear();
        m_endedRun.storeRelease(run);
    }
    if (checks)
        emit stop_timer(run);
    if (!list && !powerOff)
        return;
    qDebug().noquote() << QStringLiteral("收到开馆指令，闭馆流程中止：")
                                  + (list ? QStringLiteral("不再关闭开关") : QStringLiteral("开关已关闭"))
                                  + (powerOff ? QStringLiteral("，主机不再关机") : QString());
}

void Udp_Server::sendCloseListOfRun(int run)
{
    const bool powerOff = m_env->isShutdownAfterCloseAll();
    {
        QMutexLocker locker(&m_closeStepsLock);
        if (!m_closeListsDue.remove(run))
            return;
        if (powerOff)
            m_powerOffsDue.insert(run);
    }
    Vesk_Button::sendForwardList(m_env->closeAllForwardsSnapshot());
    if (powerOff)
        QTimer::singleShot(m_timings.powerOffDelay, Qt::PreciseTimer, this, [this, run] { powerOffAfterRun(run); });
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
