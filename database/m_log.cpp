/*
 * Builds log rows, either empty or with every column filled in one step.
 */
#include "m_log.h"

M_Log::M_Log(QObject* parent) : QObject(parent) {}

// This form takes no parent, so no Qt parent deletes the row.
M_Log::M_Log(int sn, const QString& operator_name, const QString& user_name, const QString& tip_message,
             int message_code, qint64 operator_time)
    : QObject(nullptr),
      m_sn(sn),
      m_operatorName(operator_name),
      m_userName(user_name),
      m_tipMessage(tip_message),
      m_messageCode(message_code),
      m_operatorTime(operator_time)
{
}
