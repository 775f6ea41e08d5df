// The agent's small window: where it goes, and how the tray icon brings it back.
#include "captured_warnings.h"
#include "widget.h"

#include <QGuiApplication>
#include <QScreen>
#include <QtTest>

class TestAgentWindow : public QObject
{
    Q_OBJECT
private slots:
    void placement_data()
    {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("window");
        QTest::newRow("taskbar at the bottom")
            << QRect(0, 0, 1920, 1080) << QRect(QPoint(0, 0), QPoint(1919, 1039)) << QRect(QPoint(1760, 880), QPoint(1819, 939));
        QTest::newRow("taskbar on the left")
            << QRect(0, 0, 1920, 1080) << QRect(QPoint(60, 0), QPoint(1919, 1079)) << QRect(QPoint(1700, 920), QPoint(1759, 979));
        QTest::newRow("primary screen right of another")
            << QRect(1920, 0, 1280, 1024) << QRect(QPoint(1920, 0), QPoint(3199, 983)) << QRect(QPoint(3040, 824), QPoint(3099, 883));
    }

    void placement()
    {
        QFETCH(QRect, screen);
        QFETCH(QRect, available);
        QFETCH(QRect, window);
        QCOMPARE(Widget::placement(screen, available), window);
    }

    void window()
    {
        Widget widget;
        widget.show();
        const QScreen* screen = QGuiApplication::primaryScreen();
        QCOMPARE(widget.geometry(), Widget::placement(screen->geometry(), screen->availableGeometry()));
        QCOMPARE(widget.size(), QSize(60, 60));
        QCOMPARE(widget.windowTitle(), QStringLiteral("智能终端"));
        QVERIFY(widget.windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(widget.trayIcon()->toolTip(), QStringLiteral("智能终端"));
        QVERIFY(!widget.trayIcon()->isVisible());
        QVERIFY(!widget.trayIcon()->icon().isNull());
    }

    // After the hide only single clicks count: the first marks the window minimised, the second
    // shows it for another 15 s. Without a tray host (offscreen) the hide says so, once.
    void trayClicks()
    {
        Widget widget;
        widget.show();
        widget.on_activatedSysTrayIcon(QSystemTrayIcon::DoubleClick);
        widget.on_activatedSysTrayIcon(QSystemTrayIcon::Context);
        QVERIFY(widget.isVisible());
        QVERIFY(!widget.isMinimized());

        QStringList warnings;
        {
            CapturedWarnings captured;
            widget.windowsHide();
            widget.windowsHide();
            warnings = captured.warnings();
        }
        // (Qt adds a warning of its own about the offscreen platform's missing tray signal.)
        QCOMPARE(warnings.filter(QStringLiteral("tray icon")),
                 QStringList{"No system tray on this desktop: Lumivar runs without its tray icon"});
        QVERIFY(!widget.isVisible());
        QVERIFY(widget.trayIcon()->isVisible());

        widget.on_activatedSysTrayIcon(QSystemTrayIcon::DoubleClick);
        QVERIFY(!widget.isVisible());
        QVERIFY(!widget.isMinimized());

        widget.on_activatedSysTrayIcon(QSystemTrayIcon::Trigger);
        QVERIFY(widget.isMinimized());
        QVERIFY(!widget.isVisible());

        widget.on_activatedSysTrayIcon(QSystemTrayIcon::Trigger);
        QElapsedTimer shown;
        shown.start();
        QVERIFY(widget.isVisible());
        QVERIFY(!widget.isMinimized());
        QTRY_VERIFY_WITH_TIMEOUT(!widget.isVisible(), 25000);
        QVERIFY2(shown.elapsed() >= Widget::kHideDelayMs - 100, qPrintable(QString::number(shown.elapsed())));
        QVERIFY(widget.trayIcon()->isVisible());
    }
};

QTEST_MAIN(TestAgentWindow)
#include "tst_agent_window.moc"
