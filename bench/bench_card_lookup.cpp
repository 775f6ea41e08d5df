// The look-up of the card a request names (its MAC by the connection's local address), now made
// before each request goes: SysEnvironment::cardMac, which reads the cards from the kernel with
// rtnetlink, against the same look-up through Qt's interface list (the code it replaced) in the
// same run. Also hostMac (localIpv4 and the card). The PC: loopback, a Wi-Fi card, a wired card
// with the hall's address, and a bridge with a MAC of its own over a card of its own, holding
// another address. Needs root inside a private network namespace:
//
//   tests/netns-run.sh build-rel/bench/bench_card_lookup [look-ups per round, default 20000]

#include "local_card.h"
#include "sysenvironment.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <functional>

namespace {

using Clock = std::chrono::steady_clock;

const QString kHallAddress = QStringLiteral("198.51.100.5");
const QString kBridgeAddress = QStringLiteral("203.0.113.2");

bool isLiveCard(const QNetworkInterface& nic)
{
    const auto flags = nic.flags();
    return (flags & QNetworkInterface::IsUp) && (flags & QNetworkInterface::IsRunning)
           && !(flags & QNetworkInterface::IsLoopBack);
}

// The look-up as it was made through Qt's interface list.
QString qtCardMac(const QHostAddress& address)
{
    const QList<QNetworkInterface> nics = QNetworkInterface::allInterfaces();
    if (!address.isNull() && !address.isLoopback()) {
        for (const QNetworkInterface& nic : nics) {
            if ((nic.flags() & QNetworkInterface::IsLoopBack) || nic.hardwareAddress().isEmpty())
                continue;
            for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
                if (entry.ip().isEqual(address, QHostAddress::ConvertV4MappedToIPv4))
                    return nic.hardwareAddress().toLower();
            }
        }
    }
    for (const QNetworkInterface& nic : nics) {
        if (isLiveCard(nic) && !nic.hardwareAddress().isEmpty())
            return nic.hardwareAddress().toLower();
    }
    return QString();
}

QString qtHostMac()
{
    return qtCardMac(QHostAddress(SysEnvironment::localIpv4()));
}

// Microseconds per call, the best of five rounds.
double perCall(int calls, const std::function<QString()>& lookUp)
{
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i)
            lookUp();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
        best = std::min(best, us);
    }
    return best;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int calls = qMax(100, app.arguments().value(1).toInt() > 0 ? app.arguments().value(1).toInt() : 20000);
    if (!localcard::add(QStringLiteral("wlan0"), QStringLiteral("192.0.2.7"))
        || !localcard::add(QStringLiteral("eth0"), kHallAddress)
        || !localcard::addBridge(QStringLiteral("br0"), QStringLiteral("02:00:00:00:00:22"), kBridgeAddress)
        || !localcard::add(QStringLiteral("eth1"))
        || !localcard::setPortOf(QStringLiteral("eth1"), QStringLiteral("br0"))) {
        std::fprintf(stderr, "cannot make the cards: run through tests/netns-run.sh as root\n");
        return 1;
    }
    // The bridge's port has its link once the kernel has told it.
    const QString portMac = localcard::mac(QStringLiteral("eth1"));
    for (int i = 0; i < 500 && SysEnvironment::cardMac(QHostAddress(kBridgeAddress)) != portMac; ++i)
        QThread::msleep(10);

    struct Case
    {
        const char* name;
        std::function<QString()> before;
        std::function<QString()> now;
    };
    const QHostAddress hall(kHallAddress);
    const QHostAddress bridged(kBridgeAddress);
    const QHostAddress loopback(QHostAddress::LocalHost);
    const Case cases[] = {
        {"cardMac, a plain card's address", [&] { return qtCardMac(hall); }, [&] { return SysEnvironment::cardMac(hall); }},
        {"cardMac, a bridge's address", [&] { return qtCardMac(bridged); },
         [&] { return SysEnvironment::cardMac(bridged); }},
        {"cardMac, loopback", [&] { return qtCardMac(loopback); }, [&] { return SysEnvironment::cardMac(loopback); }},
        {"hostMac", &qtHostMac, &SysEnvironment::hostMac},
        // A request naming this PC is made for the PC's first card (hostMac's work); it was built
        // for the card looked up once per connection, and is now looked up again as it goes.
        {"a request, made and sent", &qtHostMac, [&] {
             SysEnvironment::hostMac();
             return SysEnvironment::cardMac(hall);
         }},
    };
    std::printf("%d look-ups a round, best of 5 rounds\n", calls);
    std::printf("%-34s %12s %12s %8s\n", "", "Qt list, us", "rtnetlink, us", "ratio");
    for (const Case& c : cases) {
        const double before = perCall(calls, c.before);
        const double now = perCall(calls, c.now);
        std::printf("%-34s %12.2f %12.2f %8.2f\n", c.name, before, now, now / before);
    }
    return 0;
}
