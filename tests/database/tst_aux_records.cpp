/*
 * Checks two small record types without a database. M_MediaControl::typeName maps types 0 to 10 to
 * fixed labels and gives an empty string for 11 and for -1. M_Center_Control reports software type
 * 1 with an empty but non-null name, while a default M_Software reports type 0.
 */
#include "m_center_control.h"
#include "m_mediacontrol.h"

#include <QtTest>

class TestAuxRecords : public QObject
{
    Q_OBJECT

private slots:
    void typeName_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        const char* const names[] = {"System close", "System restart", "System logout", "Volume +", "Volume -",
                                     "Mute", "EXE Program", "Video", "PPT", "Picture", "Close Process"};
        for (int i = 0; i < 11; ++i)
            QTest::addRow("type %d", i) << i << QString::fromLatin1(names[i]);
        QTest::newRow("type 11") << 11 << QString();
        QTest::newRow("negative") << -1 << QString();
    }

    void typeName()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        M_MediaControl control;
        control.setType(type);
        QCOMPARE(control.typeName(), name);
    }

    void centerControlIsSoftwareTypeOne()
    {
        M_Center_Control host;
        QCOMPARE(host.softwareType(), qint64(1));
        // isEmpty together with !isNull requires an empty string that is not a null QString.
        QVERIFY(host.softwareName().isEmpty() && !host.softwareName().isNull());
        QVERIFY(M_Software().softwareType() == 0);
    }
};

QTEST_GUILESS_MAIN(TestAuxRecords)
#include "tst_aux_records.moc"
