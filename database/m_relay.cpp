/*
 * Builds the per-channel commands of a relay board and expands the board into switches. The relay
 * keeps these switches and also inserts each one into the database.
 */
#include "m_relay.h"

#include "helper_sql.h"
#include "m_switch.h"

M_Relay::M_Relay(QObject* parent)
    : QObject(parent)
{
}

M_Relay::~M_Relay()
{
    // Deleting the relay deletes every switch it made, so pointers taken from switches() must not
    // outlive it.
    qDeleteAll(m_switches);
}

QString M_Relay::channelCommand(int channel, const QString& piece) const
{
    // The address is not padded. With prefix "AA", address 26, channel 3, piece "01" and suffix
    // "BB", the result is "AA1a301BB".
    return m_cmdPrefix + QString::number(m_adress485, 16) + QString::number(channel) + piece
        + m_cmdSuffix;
}

QString M_Relay::channelOpenCommand(int channel) const
{
    return channelCommand(channel, m_cmdOpen);
}

QString M_Relay::channelCloseCommand(int channel) const
{
    return channelCommand(channel, m_cmdClose);
}

void M_Relay::generateRelaySwitches()
{
    // Channels run from 0, so a count of 4 gives channels 0 to 3. Each call appends new switches
    // and keeps the earlier ones.
    for (int channel = 0; channel < m_switchNumber; ++channel) {
        // Each switch has sn 0 and no parent, so the relay's list is its only owner.
        auto* item = new M_Switch(0, nullptr);
        item->setCmdOpen(channelOpenCommand(channel));
        item->setCmdClose(channelCloseCommand(channel));
        m_switches.append(item);
        item->setSwitchName(QStringLiteral("电脑开关"));
        item->setSwitchType(1);
        item->setIpComAddress(m_ipComAddress);
        item->setPortBaudrate(m_portBaudrate);
        item->setAreaName(QStringLiteral("展区1"));
        item->setFunctionNumber(m_cmdType);
        item->setRemark(QStringLiteral("第") + QString::number(channel) + QStringLiteral("路电"));
        item->setOpen(false);
        Helper_Sql::instance()->insertSwitch(item);
    }
}
