#include "media_folder_sync.h"

#include "helper_message_push_slave.h"
#include "regularfile.h"
#include "sysenvironment.h"
#include "wholefile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QSet>

Media_Folder_Sync::Media_Folder_Sync(SysEnvironment* env, Helper_Message_Push_Slave* link)
    : m_env(env),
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

    // A settings reload on another thread adds to the maps.
    QMap<QString, QByteArray> listed;
    {
        QMutexLocker locker(&m_env->recordMapsLock());
        listed = *(m_env->*kind.md5Map)();
    }

    QSet<QString> correct;
    QDir dir(folder);
    if (dir.exists()) {
        const QFileInfoList files = dir.entryInfoList(CataloguePlan::mediaPatterns(kind.folderBit), QDir::Files, QDir::NoSort);
        for (const QFileInfo& file : files) {
            const QString name = file.fileName();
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
        qDebug().noquote() << QString::fromUtf8(kind.syncRequest) + it.key();
        Msg_File_Download* download = SlaveMedia::newDownload(kindId, m_link);
        download->buildRequest(it.key(), it.value());
        m_link->Append(download);
    }
}
