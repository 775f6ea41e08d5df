#include "media_folder_sync.h"

#include "helper_message_push_slave.h"
#include "regularfile.h"
#include "sysenvironment.h"
#include "wholefile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutexLocker>
#include <QPair>
#include <QScopeGuard>
#include <QSet>

// The downloads asked for that have not ended (queued or on their way), and the files written
// while a run looks at their folder. A request ends, whatever its outcome, when the link disposes
// of it; only then may a run ask for the same file again. Runs never overlap (one thread).
class Media_Folder_Sync::Downloads
{
public:
    void asked(const QString& path, const QByteArray& md5)
    {
        QMutexLocker locker(&m_lock);
        ++m_pending[qMakePair(path, md5)];
    }

    void ended(const QString& path, const QByteArray& md5)
    {
        QMutexLocker locker(&m_lock);
        const auto it = m_pending.find(qMakePair(path, md5));
        if (it != m_pending.end() && --it.value() <= 0)
            m_pending.erase(it);
    }

    // Only the folder a run is looking at keeps its writes, so nothing piles up between runs.
    void written(const QString& folder, const QString& name, const QByteArray& md5)
    {
        QMutexLocker locker(&m_lock);
        if (folder == m_runFolder)
            m_written.insert(name, md5);
    }

    void runStarts(const QString& folder)
    {
        QMutexLocker locker(&m_lock);
        m_runFolder = folder;
        m_written.clear();
    }

    void runEnds() { runStarts(QString()); }

    // Written since the run began: newer than what the run looked at.
    bool writtenDuringRun(const QString& name)
    {
        QMutexLocker locker(&m_lock);
        return m_written.contains(name);
    }

    // Queued, on its way, or written since the run began with that MD5. One look, under the lock:
    // a download that ends between two looks is seen by one of them.
    bool underWay(const QString& folder, const QString& name, const QByteArray& md5)
    {
        QMutexLocker locker(&m_lock);
        if (m_pending.contains(qMakePair(folder + QLatin1Char('/') + name, md5)))
            return true;
        const auto written = m_written.constFind(name);
        return folder == m_runFolder && written != m_written.constEnd() && written.value() == md5;
    }

private:
    QMutex m_lock;
    QHash<QPair<QString, QByteArray>, int> m_pending;
    QString m_runFolder;
    QHash<QString, QByteArray> m_written;
};

Media_Folder_Sync::Media_Folder_Sync(SysEnvironment* env, Helper_Message_Push_Slave* link)
    : m_env(env),
      m_downloads(std::make_shared<Downloads>()),
      m_link(link)
{
    m_thread.setMaxThreadCount(1);
    m_thread.setExpiryTimeout(-1);
}

Media_Folder_Sync::~Media_Folder_Sync()
{
    stop(-1);
}

void Media_Folder_Sync::start()
{
    if (m_runWaiting.exchange(true))
        return;
    m_thread.start([this] {
        m_runWaiting.store(false);
        syncAll();
    });
}

void Media_Folder_Sync::startLeftoverCleanup()
{
    m_thread.start([this] { removeLeftovers(); });
}

bool Media_Folder_Sync::waitUntilIdle(int timeoutMs)
{
    return m_thread.waitForDone(timeoutMs);
}

bool Media_Folder_Sync::stop(int timeoutMs)
{
    m_cancel.store(true);
    m_thread.clear();
    return m_thread.waitForDone(timeoutMs);
}

QString Media_Folder_Sync::folderOf(SlaveMedia::Kind kindId) const
{
    const QString setting = (m_env->*SlaveMedia::info(kindId).folderSetting)();
    return setting.isEmpty() ? QString() : m_env->resolveFolder(setting);
}

void Media_Folder_Sync::removeLeftovers()
{
    for (SlaveMedia::Kind kind : SlaveMedia::kinds()) {
        const QString folder = folderOf(kind);
        if (!folder.isEmpty())
            WholeFile::removeLeftovers(folder);
    }
}

void Media_Folder_Sync::syncAll()
{
    for (SlaveMedia::Kind kind : SlaveMedia::kinds()) {
        if (m_cancel.load())
            return;
        sync(kind);
    }
}

void Media_Folder_Sync::sync(SlaveMedia::Kind kindId)
{
    const SlaveMedia::KindInfo& kind = SlaveMedia::info(kindId);
    // An unset folder would name the program's own folder, whose files are not media to delete.
    const QString folder = folderOf(kindId);
    if (folder.isEmpty()) {
        qDebug().noquote() << QStringLiteral("%1文件夹未设置，不同步").arg(QLatin1String(kind.name));
        return;
    }
    WholeFile::removeLeftovers(folder);
    m_downloads->runStarts(folder);
    const auto runEnds = qScopeGuard([this] { m_downloads->runEnds(); });

    // A settings reload on another thread adds to the maps.
    QMap<QString, QByteArray> listed;
    {
        QMutexLocker locker(&m_env->recordMapsLock());
        listed = *(m_env->*kind.md5Map)();
    }

    QSet<QString> correct;
    // Files of the kind's patterns: judged and, when not listed or of another MD5, deleted here.
    QSet<QString> judged;
    QDir dir(folder);
    if (dir.exists()) {
        const QFileInfoList files = dir.entryInfoList(CataloguePlan::mediaPatterns(kind.folderBit), QDir::Files, QDir::NoSort);
        for (const QFileInfo& file : files) {
            const QString name = file.fileName();
            judged.insert(name);
            const auto entry = listed.constFind(name);
            // Only a regular file can match; a link to a FIFO or a device is fetched again.
            QByteArray md5;
            const bool hashed = entry != listed.constEnd() && RegularFile::md5Hex(file.filePath(), &md5, &m_cancel);
            // A hash given up because the program ends says nothing about the file.
            if (m_cancel.load())
                return;
            if (hashed && md5 == entry.value()) {
                correct.insert(name);
                continue;
            }
            // A download replaced it while it was read: the next run judges the new file.
            if (m_downloads->writtenDuringRun(name))
                continue;
            if (QFile::remove(file.filePath()))
                qDebug().noquote() << QStringLiteral("删除文件：") << file.filePath();
            else
                qDebug().noquote() << QStringLiteral("无法删除文件：") << file.filePath();
        }
    } else if (!QDir().mkpath(folder)) {
        qDebug().noquote() << QStringLiteral("无法创建文件夹：") << folder;
    }

    for (auto it = listed.constBegin(); it != listed.constEnd(); ++it) {
        if (correct.contains(it.key()))
            continue;
        if (!SlaveMedia::isPlainFileName(it.key())) {
            qDebug().noquote() << QStringLiteral("列表中的文件名不合法，不下载：") << it.key();
            continue;
        }
        // A download could never replace a directory: asking for it would only fail again.
        const QFileInfo existing(folder + QLatin1Char('/') + it.key());
        if (existing.isDir() && !existing.isSymLink()) {
            qWarning().noquote() << QStringLiteral("列表中的文件名是一个文件夹，不下载：") << existing.filePath();
            continue;
        }
        // Any other listed name (another extension, a hidden name) counts as there by its MD5
        // alone. It is never deleted: a download replaces it only once the new file is whole.
        if (!judged.contains(it.key())) {
            QByteArray md5;
            const bool hashed = RegularFile::md5Hex(existing.filePath(), &md5, &m_cancel);
            if (m_cancel.load())
                return;
            if (hashed && md5 == it.value())
                continue;
        }
        if (m_downloads->underWay(folder, it.key(), it.value())) {
            qDebug().noquote() << QStringLiteral("已在下载中，不再请求：") << it.key();
            continue;
        }
        qDebug().noquote() << QString::fromUtf8(kind.syncRequest) + it.key();
        ask(kindId, folder, it.key(), it.value());
    }
}

void Media_Folder_Sync::ask(SlaveMedia::Kind kind, const QString& folder, const QString& name, const QByteArray& md5)
{
    Msg_File_Download* download = SlaveMedia::newDownload(kind, m_link);
    download->buildRequest(name, md5);
    // Noted before the link can see it: the link may end it at once. Both signals come on the
    // link's thread; the request emits Initialization_Multimedia only once its file is in place.
    const QString path = folder + QLatin1Char('/') + name;
    std::shared_ptr<Downloads> downloads = m_downloads;
    downloads->asked(path, md5);
    QObject::connect(download, &Msg_File_Download::Initialization_Multimedia,
                     [downloads, folder, name, md5] { downloads->written(folder, name, md5); });
    QObject::connect(download, &QObject::destroyed, [downloads, path, md5] { downloads->ended(path, md5); });
    m_link->Append(download);
}
