#pragma once

#include <QObject>
#include <QString>

// One row of T_Keyboad: a combination of up to three virtual-key codes (0 means no key).
class M_Keyboad : public QObject
{
    Q_OBJECT
public:
    explicit M_Keyboad(QObject* parent = nullptr);

    int sn() const { return m_sn; }
    void setSn(int sn) { m_sn = sn; }
    int key1() const { return m_key1; }
    void setKey1(int key) { m_key1 = key; }
    int key2() const { return m_key2; }
    void setKey2(int key) { m_key2 = key; }
    int key3() const { return m_key3; }
    void setKey3(int key) { m_key3 = key; }
    QString remarks() const { return m_remarks; }
    void setRemarks(const QString& remarks) { m_remarks = remarks; }

private:
    int m_sn = 0;
    int m_key1 = 0;
    int m_key2 = 0;
    int m_key3 = 0;
    QString m_remarks;
};
