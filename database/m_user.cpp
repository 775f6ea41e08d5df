/*
 * Constructs a user record whose seven text fields all start as empty, non-null strings.
 */
#include "m_user.h"

M_User::M_User(QObject* parent)
    : QObject(parent)
    , m_userName(QStringLiteral(""))
    , m_mobile(QStringLiteral(""))
    , m_email(QStringLiteral(""))
    , m_realName(QStringLiteral(""))
    , m_company(QStringLiteral(""))
    , m_role(QStringLiteral(""))
    , m_remark(QStringLiteral(""))
{
}
