/*
 * Builds the seed rows once, on first call: one Start_Times row set to 1.
 */
#include "config_seed.h"

const QVector<ConfigSeed>& configSeedRows()
{
    static const QVector<ConfigSeed> rows = {
        {QStringLiteral("Start_Times"), QByteArrayLiteral("1"), QStringLiteral("1"), 1},
    };
    return rows;
}
