#pragma once

#include <QRect>
#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>

class QTimer;

// The agent's small window: shown near the bottom-right corner for 15 s after start, then only
// a tray icon remains. A single click on the icon brings the window back for another 15 s.
class Widget : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kHideDelayMs = 15000;
    static constexpr int kSide = 60;

    explicit Widget(QWidget* parent = nullptr);
    ~Widget() override;

    // Where the window goes on a screen with the given available area: 60x60, its top-left
    // corner 160 pixels left of and above the available area's extent, counted from the screen's
    // origin.
    static QRect placement(const QRect& screen, const QRect& available);

    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }

public slots:
    void windowsHide();
    void on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason);

private:
    QSystemTrayIcon* m_trayIcon;
    std::unique_ptr<QTimer> m_hideTimer;
};
