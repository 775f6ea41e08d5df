#pragma once

#include <QObject>
#include <QString>

// One row of T_Mouse: move the pointer to a screen position, then click or turn the wheel.
class M_Mouse : public QObject
{
    Q_OBJECT
public:
    enum Event { LeftClick = 1, RightClick = 2, WheelForward = 3, WheelBack = 4 };

    explicit M_Mouse(QObject* parent = nullptr);

    int sn() const { return m_sn; }
    void setSn(int sn) { m_sn = sn; }
    int mouseEvent() const { return m_mouseEvent; }
    void setMouseEvent(int event) { m_mouseEvent = event; }
    int positionX() const { return m_positionX; }
    void setPositionX(int x) { m_positionX = x; }
    int positionY() const { return m_positionY; }
    void setPositionY(int y) { m_positionY = y; }
    QString remarks() const { return m_remarks; }
    void setRemarks(const QString& remarks) { m_remarks = remarks; }

private:
    int m_sn = 0;
    int m_mouseEvent = 0;
    int m_positionX = 0;
    int m_positionY = 0;
    QString m_remarks;
};
