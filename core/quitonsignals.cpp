/*
 * Creates a signal notifier for SIGTERM and SIGINT, owned by this object, that calls
 * QCoreApplication::quit.
 */
#include "quitonsignals.h"

#include "unixsignalnotifier.h"

#include <QCoreApplication>

#include <csignal>

QuitOnSignals::QuitOnSignals(QObject* parent) : QObject(parent)
{
    auto* notifier = new UnixSignalNotifier({SIGTERM, SIGINT}, this);
    connect(notifier, &UnixSignalNotifier::received, this, [] { QCoreApplication::quit(); });
}
