#pragma once

#include "m_software.h"

// The host program as an installed program; its software type is 1.
class M_Center_Control : public M_Software
{
    Q_OBJECT

public:
    explicit M_Center_Control(QObject* parent = nullptr);

    qint32 terminalCount() const { return m_terminalCount; }
    void setTerminalCount(qint32 value) { m_terminalCount = value; }

private:
    qint32 m_terminalCount = 0;
};
