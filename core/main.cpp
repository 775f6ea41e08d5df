#include "archiveunpacker.h"
#include "cardnetworks.h"
#include "epolleventdispatcher.h"
#include "hall_control.h"
#include "helper_serial.h"
#include "helper_sql.h"
#include "hosthandlertable.h"
#include "instancelockpath.h"
#include "openfilelimit.h"
#include "powercontrol.h"
#include "processkiller.h"
#include "quitonsignals.h"
#include "singleinstance.h"
#include "slave_mode.h"
#include "device_sender.h"
#include "startdeliveries.h"
#include "startopening.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"
#include "tcp_server.h"
#include "udp_server.h"
#include "vesk_button.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QUdpSocket>

namespace {

constexpr int kStopServingMs = 5000;

// The Linux back-ends of the platform seams. Kept until exit: other threads may still use them
// while the process ends.
void installPlatformSeams()
{
    PowerControl::install(new LogindPower());
    ProcessKiller::install(new ProcKiller());
    ArchiveUnpacker::install(new ProcessUnpacker());
}

// Command sources that both modes have.
void startServices()
{
    SysEnvironment* env = SysEnvironment::instance();
    // UDP command server on port 6123 (hall control); its constructor makes the internet link
    // (TCP 8123) and starts it when bit 0 of Function_Number is set.
    Udp_Server::instance()->start(QThread::InheritPriority);
    // Plain TCP command server on port 5000: made here, in the main thread; it listens from now
    // on when IS_TCP_CMD is set, else from its first use (a switch command, a forward command or
    // a schedule point). A port held elsewhere is retried from the event loop.
    Tcp_Server* tcpServer = Tcp_Server::instance();
    if (env->getIS_TCP_CMD())
        tcpServer->startListening();
    // The command serial port: its object only; it opens while a serial forward command is sent.
    if (env->getIS_SERIAL_CMD())
        Helper_Serial::port(env->getSerial_Port(), Helper_Serial::kBaud);
}

// Every start of the host opens the hall: its own UDP command server receives this, at the
// address the PC has when it goes. Always from the one socket, whose port the server knows, so
// that an opening overtaken by a close is told from an operator's.
void sendOpenHall(QUdpSocket* socket)
{
    socket->writeDatagram(QByteArrayLiteral("OPKG0101##"), QHostAddress(SysEnvironment::localIpv4()),
                          Udp_Server::kPort);
}

}  // namespace

int main(int argc, char* argv[])
{
    // Connections that wait (idle terminals, clients that read nothing) then cost the main
    // thread's turns nothing.
    EpollEventDispatcher::installForApplication();
    QCoreApplication app(argc, argv);

    SingleInstance guard(kHostInstanceKey);
    if (!guard.acquire())
        return 0;

    QuitOnSignals quitOnSignals;
    installPlatformSeams();
    OpenFileLimit::raiseToHard();

    SysEnvironment* env = SysEnvironment::instance();
    env->init(QCoreApplication::applicationDirPath());
    // The catalogue, the dispatcher and the schedule; the command sources (TCP 5000, the serial
    // port, UDP 6123) reach the dispatcher through the settings object's Exec_Command from now on.
    // Kept until exit, like the other process-wide objects.
    HallControl* hallControl = new HallControl(env);
    // Before any service starts: a slave sends its after-opening device commands here.
    env->Refresh_button();

    const bool hostMode = !env->getIS_SLAVE_MODEL();
    if (!hostMode) {
        qDebug().noquote() << QStringLiteral("中控从机模式运行");
        startServices();
        // Slave link to the master host, with the commands that drive it.
        SlaveMode::start(hallControl, QThread::TimeCriticalPriority);
    } else {
        qDebug().noquote() << QStringLiteral("主机模式");
        HostHandlerTable::install();
        Tcp_MessagePush_Server::instance();
        // Tied to the command server before it takes its first datagram: a close taken while
        // the start's opening still waits cancels it, on the server's thread as the close is
        // taken, so the opening cannot follow the close.
        auto* openingSocket = new QUdpSocket(&app);
        if (openingSocket->bind(QHostAddress(QHostAddress::AnyIPv4), 0))
            Udp_Server::instance()->setStartOpeningPort(openingSocket->localPort());
        // Each of its commands and packets goes once, where its card is: what waits for its card
        // is sent from the server's thread as the watch finds it due. Kept until exit.
        auto* deliveries = new StartDeliveries();
        // Told by the sender of every later request for its devices, as they are handed over.
        deliveries->followRequestsOf(DeviceSender::instance());
        Udp_Server* server = Udp_Server::instance();
        server->setStartDeliveries(deliveries);
        const StartOpening::FollowUp followUp{
            [deliveries] { return deliveries->hasLeft(); },
            [deliveries] {
                // Each look notes the cards, so that one down between two passes counts.
                const CardNetworks cards = CardNetworks::current();
                deliveries->noteCards(cards);
                return deliveries->isDue(cards);
            },
            [server] { server->queueStartDeliveries(); },
            [deliveries] { return deliveries->expire(CardNetworks::current()); }};
        auto* opening = new StartOpening([openingSocket] { sendOpenHall(openingSocket); }, StartOpening::Timings::program(),
                                         StartOpening::Network::system(), followUp, &app);
        QObject::connect(server, &Udp_Server::hallCloseTaken, opening, &StartOpening::cancel, Qt::DirectConnection);
        startServices();
        // A host links too, to whatever address its own center_control_Ipv4 holds.
        SlaveMode::start(hallControl, QThread::InheritPriority);
        // The servers settle while the event loop runs; then the hall opens, once the network is
        // up (or at the latest a minute in); what waits for its card goes as that card comes.
        opening->start();
    }

    const int result = app.exec();
    // Downloads the end cuts off get their operation rows while the database is open, in one
    // transaction: a slow reader of tiny downloads may leave thousands of them.
    if (hostMode) {
        bool ended = false;
        Helper_Sql::instance()->runInWriteTransaction([&ended] {
            Tcp_MessagePush_Server::instance()->endWithProgram();
            ended = true;
            return true;
        });
        if (!ended)
            Tcp_MessagePush_Server::instance()->endWithProgram();
    }
    // The command thread must not outlive the application object.
    Udp_Server::instance()->stopServing(kStopServingMs);
    // Ends the link even inside one of its waits, so quitting stays prompt.
    SlaveMode::stop(1500);
    guard.release();
    return result;
}
