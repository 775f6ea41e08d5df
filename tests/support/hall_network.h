#pragma once

// Several PCs on one LAN for a test: each PC is a network namespace of its own, joined by a veth
// pair to one bridge in the test's namespace (which tests/netns-run.sh made private), with
// addresses of the documentation range 198.51.100.0/24. More LANs (bridges of their own) and PCs
// with named cards on any of them, with any prefix, make halls with other networks or with an
// uplink beside the hall's card. The test process opens sockets inside a PC by switching the
// calling thread into its namespace for a moment (a socket stays in the namespace it was made
// in), so one process can play every PC; programs run there through nsenter. Needs what the test runner grants inside its namespace: root or a mapped root. It
// refuses to build anything in a namespace that holds any interface but loopback, such as the
// machine's own: run the test or benchmark through tests/netns-run.sh.
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

// How a PC's cards start. By default it has one card, eth0, up with its addresses.
struct PcCards
{
    // Down: the addresses are on the card, which is brought up later (bringCardUp), as when
    // the network comes up after the programs at boot. UpWithoutAddress: the card is up with
    // no address until addCardAddresses, as while DHCP has not answered yet.
    enum Start { Up, Down, UpWithoutAddress };
    Start eth0 = Up;
    // A second card, wlan0, made before eth0 so that it comes first in the system's list: up
    // and running, with this address on a network of its own that leads nowhere.
    QString otherCardAddress;
    // Not empty: eth0 is the port of a bridge, br0, with this MAC of its own, and the addresses
    // are the bridge's, as on a PC that bridges its card for a virtual machine or a container.
    QString bridgeMac;
    // The addresses are on mv0, a macvlan in bridge mode over eth0 (over br0 with bridgeMac), as a
    // container or virtual machine tool leaves a PC's address.
    bool macvlan = false;
};

// A card of a PC made by addPcWithCards: joined to a LAN (one of addLan(); empty: the bridge of
// create()), with addresses given with their prefix ("10.77.0.1/16") and no broadcast, as
// `ip address add` leaves them without `brd +`.
struct PcCard
{
    QString name;
    QString lan;
    QStringList addresses;
    // False: the addresses are on the card, which comes up with bringCardUp(pc, name).
    bool up = true;
    // False: the far end of its veth pair stays down, so the card has no link (its cable out),
    // even once up, until setCardCarrier().
    bool carrier = true;
};

class HallNetwork
{
public:
    static constexpr const char* kBridge = "qvhall";

    static QString address(int lastByte) { return QStringLiteral("198.51.100.%1").arg(lastByte); }

    ~HallNetwork()
    {
        for (auto& pc : m_pcs) {
            pc->kill();
            pc->waitForFinished(5000);
        }
        if (m_bridgeMade)
            run({"ip", "link", "delete", kBridge});
        for (const QString& lan : qAsConst(m_lans))
            run({"ip", "link", "delete", lan});
    }

    // The bridge, up; with an address, the test's own namespace joins the LAN under it.
    bool create(const QString& ownAddress = QString(), QString* error = nullptr)
    {
        const QStringList foreign = interfacesButLoopback();
        if (!foreign.isEmpty())
            return fail(error, QStringLiteral("this network namespace holds %1 besides loopback: not a private one; "
                                              "run through tests/netns-run.sh")
                                   .arg(foreign.join(QStringLiteral(", "))));
        if (!run({"ip", "link", "set", "lo", "up"}) || !run({"ip", "link", "add", kBridge, "type", "bridge"}))
            return fail(error, QStringLiteral("cannot make the bridge: ") + m_lastError);
        m_bridgeMade = true;
        if (!run({"ip", "link", "set", kBridge, "up"}))
            return fail(error, m_lastError);
        if (!ownAddress.isEmpty() && !run({"ip", "address", "add", ownAddress + "/24", "dev", kBridge}))
            return fail(error, m_lastError);
        return true;
    }

    // A new PC holding these addresses (the first is its own); its index, or -1.
    int addPc(const QStringList& addresses, QString* error = nullptr, const PcCards& cards = PcCards())
    {
        std::unique_ptr<QProcess> holder = newNamespace(error);
        if (!holder)
            return -1;
        const QString pid = QString::number(holder->processId());
        const int index = int(m_pcs.size());
        const QString outside = QStringLiteral("qvh%1").arg(index);
        QStringList batch = {QStringLiteral("link set lo up")};
        if (!cards.otherCardAddress.isEmpty())
            batch << QStringLiteral("address add %1/24 dev wlan0").arg(cards.otherCardAddress)
                  << QStringLiteral("link set wlan0 up");
        QString addressCard = cards.bridgeMac.isEmpty() ? QStringLiteral("eth0") : QStringLiteral("br0");
        if (!cards.bridgeMac.isEmpty())
            batch << QStringLiteral("link add br0 address %1 type bridge").arg(cards.bridgeMac)
                  << QStringLiteral("link set eth0 master br0") << QStringLiteral("link set br0 up");
        if (cards.macvlan) {
            batch << QStringLiteral("link add mv0 link %1 type macvlan mode bridge").arg(addressCard)
                  << QStringLiteral("link set mv0 up");
            addressCard = QStringLiteral("mv0");
        }
        if (cards.eth0 != PcCards::UpWithoutAddress)
            batch << addressLines(addresses, addressCard);
        if (cards.eth0 != PcCards::Down)
            batch << QStringLiteral("link set eth0 up");
        const QString net = QStringLiteral("--net=/proc/%1/ns/net").arg(pid);
        m_pcs.push_back(std::move(holder));
        m_addressCards.push_back(addressCard);
        // The other card's far end stays in this namespace, up and on no bridge.
        if (!cards.otherCardAddress.isEmpty()
            && (!run({"ip", "link", "add", QStringLiteral("qvw%1").arg(index), "type", "veth", "peer", "name", "wlan0",
                      "netns", pid})
                || !run({"ip", "link", "set", QStringLiteral("qvw%1").arg(index), "up"})))
            return failIndex(error, m_lastError);
        if (!run({"ip", "link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", pid})
            || !run({"ip", "link", "set", outside, "master", kBridge, "up"})
            || !run({"nsenter", net, "ip", "-batch", "-"}, batch.join(QLatin1Char('\n')).toUtf8() + '\n'))
            return failIndex(error, m_lastError);
        return index;
    }

    // Brings the PC's eth0 up, inside the PC.
    bool bringCardUp(int pc)
    {
        return run(QStringList{QStringLiteral("nsenter")} + inPc(pc, QStringLiteral("ip"), {"link", "set", "eth0", "up"}));
    }

    // Another LAN: a bridge of that name (at most 15 characters), up, with no address here.
    bool addLan(const QString& name, QString* error = nullptr)
    {
        if (!run({"ip", "link", "add", name, "type", "bridge"}))
            return fail(error, m_lastError);
        m_lans << name;
        return run({"ip", "link", "set", name, "up"}) || fail(error, m_lastError);
    }

    // A new PC with these cards, made in this order, so that they come in this order in the
    // system's list; its index, or -1.
    int addPcWithCards(const QVector<PcCard>& cards, QString* error = nullptr)
    {
        std::unique_ptr<QProcess> holder = newNamespace(error);
        if (!holder)
            return -1;
        const QString pid = QString::number(holder->processId());
        const int index = int(m_pcs.size());
        m_pcs.push_back(std::move(holder));
        m_addressCards.push_back(cards.isEmpty() ? QStringLiteral("eth0") : cards.first().name);
        QStringList batch = {QStringLiteral("link set lo up")};
        for (int i = 0; i < cards.size(); ++i) {
            const PcCard& card = cards.at(i);
            const QString outside = QStringLiteral("qvc%1n%2").arg(index).arg(i);
            QStringList join = {"ip", "link", "set", outside, "master",
                                card.lan.isEmpty() ? QString::fromLatin1(kBridge) : card.lan};
            if (card.carrier)
                join << QStringLiteral("up");
            if (!run({"ip", "link", "add", outside, "type", "veth", "peer", "name", card.name, "netns", pid}) || !run(join))
                return failIndex(error, m_lastError);
            for (const QString& address : card.addresses)
                batch << QStringLiteral("address add %1 dev %2").arg(address, card.name);
            if (card.up)
                batch << QStringLiteral("link set %1 up").arg(card.name);
        }
        if (!run({"nsenter", QStringLiteral("--net=/proc/%1/ns/net").arg(pid), "ip", "-batch", "-"},
                 batch.join(QLatin1Char('\n')).toUtf8() + '\n'))
            return failIndex(error, m_lastError);
        return index;
    }

    // Brings a card of the PC up, inside the PC.
    bool bringCardUp(int pc, const QString& card)
    {
        return run(QStringList{QStringLiteral("nsenter")} + inPc(pc, QStringLiteral("ip"), {"link", "set", card, "up"}));
    }

    // Gives a card made by addPcWithCards (its index in that list) its link, or takes it away: the
    // far end of its veth pair goes up or down. Inside, the card stays up or down as it was, with
    // its address and routes (the kernel marks them linkdown while there is no link).
    bool setCardCarrier(int pc, int cardIndex, bool up)
    {
        return run({"ip", "link", "set", QStringLiteral("qvc%1n%2").arg(pc).arg(cardIndex), up ? "up" : "down"});
    }

    // Gives a card of the PC an address (with its prefix) and brings it up, as a network manager
    // does once the card's link is there.
    bool bringCardUpWithAddress(int pc, const QString& card, const QString& address)
    {
        return run({"nsenter", QStringLiteral("--net=") + netnsPath(pc), "ip", "-batch", "-"},
                   QStringLiteral("address add %1 dev %2\nlink set %2 up\n").arg(address, card).toUtf8());
    }

    // Gives the PC's eth0 (its bridge, when it has one) its addresses, inside the PC.
    bool addCardAddresses(int pc, const QStringList& addresses)
    {
        return run({"nsenter", QStringLiteral("--net=") + netnsPath(pc), "ip", "-batch", "-"},
                   addressLines(addresses, m_addressCards.at(size_t(pc))).join(QLatin1Char('\n')).toUtf8() + '\n');
    }

    // The MAC address of a card of the PC, in lower case; empty when there is no such card.
    QString cardMac(int pc, const QString& card) const
    {
        QString mac;
        insidePc(pc, [&] { mac = QNetworkInterface::interfaceFromName(card).hardwareAddress().toLower(); });
        return mac;
    }

    // Takes the PC's cable out (false) or puts it back: nothing passes either way meanwhile, and
    // neither end hears of it.
    bool setLinkUp(int pc, bool up)
    {
        return run({"ip", "link", "set", QStringLiteral("qvh%1").arg(pc), up ? "up" : "down"});
    }

    QString netnsPath(int pc) const { return QStringLiteral("/proc/%1/ns/net").arg(m_pcs.at(size_t(pc))->processId()); }

    // nsenter's arguments that run program inside the PC.
    QStringList inPc(int pc, const QString& program, const QStringList& arguments = QStringList()) const
    {
        return QStringList{QStringLiteral("--net=") + netnsPath(pc), program} + arguments;
    }

    // Runs fn with the calling thread inside the PC's namespace; sockets made meanwhile stay
    // there. False when the thread could not switch there or back.
    template <typename Fn>
    bool insidePc(int pc, Fn fn) const
    {
        const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(netnsPath(pc).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        bool ok = own >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (ok) {
            fn();
            ok = ::setns(own, CLONE_NEWNET) == 0;
        }
        if (own >= 0)
            ::close(own);
        if (target >= 0)
            ::close(target);
        return ok;
    }

    // A listening TCP socket made inside the PC on address:port (the address one of the PC's);
    // -1 when any step fails.
    int listenInside(int pc, const QString& address, quint16 port) const
    {
        int fd = -1;
        const bool inside = insidePc(pc, [&] {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            ::inet_pton(AF_INET, address.toLatin1().constData(), &local.sin_addr);
            if (fd >= 0
                && (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
                    || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
                    || ::listen(fd, 16) != 0)) {
                ::close(fd);
                fd = -1;
            }
        });
        if (!inside && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        return fd;
    }

    // The calling thread's namespace's interfaces other than loopback, by name.
    static QStringList interfacesButLoopback()
    {
        QStringList names;
        for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
            if (!interface.flags().testFlag(QNetworkInterface::IsLoopBack) && interface.name() != QLatin1String("lo"))
                names << interface.name();
        }
        return names;
    }

private:
    // A process that holds a network namespace of its own, once it does; null on failure.
    std::unique_ptr<QProcess> newNamespace(QString* error)
    {
        auto holder = std::make_unique<QProcess>();
        holder->start(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("sleep"), QStringLiteral("3600")});
        if (!holder->waitForStarted(10000)) {
            fail(error, QStringLiteral("unshare did not start"));
            return nullptr;
        }
        const QString pid = QString::number(holder->processId());
        // unshare has made the namespace once it runs sleep.
        QElapsedTimer timer;
        timer.start();
        while (!QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).endsWith(QLatin1String("sleep"))) {
            if (timer.elapsed() > 10000) {
                fail(error, QStringLiteral("no namespace from unshare"));
                holder->kill();
                holder->waitForFinished(5000);
                return nullptr;
            }
            QThread::msleep(5);
        }
        return holder;
    }

    // The `ip -batch` lines that give the card these addresses.
    static QStringList addressLines(const QStringList& addresses, const QString& card = QStringLiteral("eth0"))
    {
        QStringList lines;
        for (const QString& address : addresses)
            lines << QStringLiteral("address add %1/24 dev %2").arg(address, card);
        return lines;
    }

    bool run(const QStringList& command, const QByteArray& input = QByteArray())
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(command.first(), command.mid(1));
        if (!input.isEmpty()) {
            process.write(input);
            process.closeWriteChannel();
        }
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            m_lastError = command.join(QLatin1Char(' ')) + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll());
            return false;
        }
        return true;
    }

    static bool fail(QString* error, const QString& reason)
    {
        if (error)
            *error = reason;
        return false;
    }

    static int failIndex(QString* error, const QString& reason)
    {
        fail(error, reason);
        return -1;
    }

    std::vector<std::unique_ptr<QProcess>> m_pcs;
    // Per PC: the card that holds its addresses.
    std::vector<QString> m_addressCards;
    bool m_bridgeMade = false;
    QStringList m_lans;
    QString m_lastError;
};
