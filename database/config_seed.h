#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// Address of the mobile client's pages as a fresh installation knows it; a slave receives the
// real one with its base configuration. The configuration tool's web-address field starts with it.
#define QV_SEED_WEB_ADDRESS "http://192.168.1.99/mobile/index.html"

// One settings row written at the first start of a fresh database file.
struct ConfigSeed
{
    QString key;
    QByteArray value0;
    QString value1;
    qint64 value2;
};

// The rows in the order they are inserted; a key listed twice gets two rows. startTime (seconds
// since 1970) fills the second DB_Update_Time row.
QVector<ConfigSeed> configSeedRows(qint64 startTime);
