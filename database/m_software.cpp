/*
 * Constructs a program record whose texts and licence are empty rather than null, and whose
 * numbers are 0.
 */
#include "m_software.h"

M_Software::M_Software(QObject* parent)
    : QObject(parent)
    , m_softwareName(QStringLiteral(""))
    , m_softwareVersion(QStringLiteral(""))
    , m_softwareId(QStringLiteral(""))
    , m_description(QStringLiteral(""))
    , m_licence("")
    , m_remark(QStringLiteral(""))
{
}
