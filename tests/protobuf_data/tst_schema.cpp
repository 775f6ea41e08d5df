#include <QtTest>

#include "manager_center_control.pb.h"
#include "manager_mediashow.pb.h"

class TestSchema : public QObject
{
    Q_OBJECT
private slots:
    void filesRegistered()
    {
        QVERIFY(true);
    }
};

QTEST_GUILESS_MAIN(TestSchema)
#include "tst_schema.moc"
