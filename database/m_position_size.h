/*
 * Holds a screen rectangle as four independent 32-bit fields. Nothing checks that the width or
 * height is positive or that the position is on a screen.
 */
#pragma once

#include <QObject>

// A rectangle on a screen: position and size in pixels.
class M_Position_Size : public QObject
{
    Q_OBJECT

public:
    explicit M_Position_Size(QObject* parent = nullptr);

    qint32 positionX() const { return m_positionX; }
    void setPositionX(qint32 value) { m_positionX = value; }
    qint32 positionY() const { return m_positionY; }
    void setPositionY(qint32 value) { m_positionY = value; }
    qint32 width() const { return m_width; }
    void setWidth(qint32 value) { m_width = value; }
    qint32 height() const { return m_height; }
    void setHeight(qint32 value) { m_height = value; }

private:
    // All four fields start at 0, so an unset rectangle is an empty one at the origin.
    qint32 m_positionX = 0;
    qint32 m_positionY = 0;
    qint32 m_width = 0;
    qint32 m_height = 0;
};
