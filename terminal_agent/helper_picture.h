#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QGraphicsScene;
class QGraphicsView;
class QPushButton;
class QWidget;

// Shows the pictures of a folder full screen on the primary screen, one at a time, with next,
// previous and close buttons. The window is made once the folder first holds pictures; until
// then every operation does nothing.
class Helper_Picture : public QObject
{
    Q_OBJECT
public:
    static constexpr int kButtonSize = 57;

    // The one player. The first call makes it for the folder; every later call points it at the
    // folder given and reads the folder's pictures again (the position stays).
    static Helper_Picture* GetInstance(const QString& folder);

    explicit Helper_Picture(const QString& folder, QObject* parent = nullptr);
    ~Helper_Picture() override;

    // Points the player at a folder and reads its pictures again, keeping the position.
    void setFolder(const QString& folder);

    // The .jpg and .png files of a folder (either case), by name with case ignored.
    static QStringList picturesOf(const QString& folder);

    QWidget* window() const { return m_window.get(); }
    QStringList pictures() const { return m_pictures; }
    int index() const { return m_index; }
    // The file last loaded into the view.
    QString shownPicture() const { return m_shown; }

public slots:
    void OpenImage();
    void ShowNextPic();
    void ShowPrevPic();
    void ClosePicture();

private:
    void makeWindow();
    void showPicture(const QString& name);

    std::unique_ptr<QWidget> m_window;
    int m_index = 0;
    QPushButton* m_next = nullptr;
    QPushButton* m_previous = nullptr;
    QPushButton* m_close = nullptr;
    QGraphicsView* m_view = nullptr;
    std::unique_ptr<QGraphicsScene> m_scene;
    QStringList m_pictures;
    QString m_folder;
    QString m_shown;
};
