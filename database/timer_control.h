/*
 * Holds one timer schedule row: its name, unsigned key, point count, update time, start-time
 * settings and a list of point pointers, each reached through a plain getter and setter.
 * pointNumber is stored on its own and is neither derived from nor checked against points().
 * Deleting a Timer_Control frees none of the points it lists.
 */
#pragma once

#include <QList>
#include <QObject>
#include <QString>

// Only pointers to points are held, so a forward declaration is enough here.
class Timer_Point;

// One row of T_Timer_Control.
class Timer_Control : public QObject
{
    Q_OBJECT
public:
    Timer_Control();

    QString timerName() const { return m_timerName; }
    void setTimerName(const QString& name) { m_timerName = name; }
    // Unsigned as in the messages: keys above 2^31 are kept.
    quint32 sn() const { return m_sn; }
    void setSn(quint32 sn) { m_sn = sn; }
    int pointNumber() const { return m_pointNumber; }
    void setPointNumber(int count) { m_pointNumber = count; }
    // Unsigned 64-bit, unlike the signed seconds M_Terminal keeps for its own update time.
    quint64 lastUpdateTime() const { return m_lastUpdateTime; }
    void setLastUpdateTime(quint64 time) { m_lastUpdateTime = time; }
    // Not owned: whoever fills the list keeps and deletes the points.
    QList<Timer_Point*> points() const { return m_points; }
    // Replacing the list drops the old pointers without deleting them; the caller still has to
    // free the points it no longer lists.
    void setPoints(const QList<Timer_Point*>& points) { m_points = points; }
    quint32 execStartTime() const { return m_execStartTime; }
    void setExecStartTime(quint32 time) { m_execStartTime = time; }
    bool isExecStartTime() const { return m_isExecStartTime; }
    void setIsExecStartTime(bool enabled) { m_isExecStartTime = enabled; }
    int validateDate() const { return m_validateDate; }
    void setValidateDate(int date) { m_validateDate = date; }
    bool isStartIm() const { return m_isStartIm; }
    void setIsStartIm(bool startIm) { m_isStartIm = startIm; }

private:
    QString m_timerName;
    quint32 m_sn = 0;
    int m_pointNumber = 0;
    quint64 m_lastUpdateTime = 0;
    QList<Timer_Point*> m_points;
    quint32 m_execStartTime = 0;
    bool m_isExecStartTime = false;
    int m_validateDate = 0;
    bool m_isStartIm = false;
};
