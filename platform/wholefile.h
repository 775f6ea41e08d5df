#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Files that arrive over the network, written whole or not at all: the bytes go to a new file of
// their own in the same folder, reach the disk, and only then is that file renamed onto the name.
// The name itself is never opened, so whatever stands there (a symbolic link planted at any
// moment included) is replaced, never written through, and stays as it was until the rename.
//
// The new file's name is short and of its own kind (".quorvane-<16 random>.part"), whatever the
// length of the name it is written for, so every name the file system takes can be written. A
// write cut off by a kill or a power cut leaves such a file behind; removeLeftovers() clears them
// and nothing else.
namespace WholeFile {

// False with the reason in *error when any step failed (a directory under the name included);
// what was there before is then kept and nothing is left behind.
bool write(const QString& path, const char* data, qint64 size, QString* error = nullptr);

// The same, for bytes that arrive in pieces (a download streamed to disk): open(), append() as
// they come, then commit() renames the file onto the name once everything is in and on disk.
// Destroyed or abandoned before commit(), it removes its file; the name is never touched.
class Writer
{
public:
    explicit Writer(const QString& path);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool open(QString* error = nullptr);
    bool append(const char* data, qint64 size, QString* error = nullptr);
    bool commit(QString* error = nullptr);
    void abandon();

    bool isOpen() const { return m_fd >= 0; }
    qint64 written() const { return m_written; }
    const QString& path() const { return m_path; }

private:
    QString m_path;
    QByteArray m_temporary;
    int m_fd = -1;
    qint64 m_written = 0;
    quint64 m_device = 0;
    quint64 m_inode = 0;
};

// Whether a file name (no folder) is of the temporary kind: ".quorvane-", exactly 16 of [0-9a-z],
// ".part". Media names of this form are refused where they enter.
bool isTemporaryName(const QByteArray& fileName);
bool isTemporaryName(const QString& fileName);

// Removes the temporary files in the folder (not below it) that no write of this process is
// filling right now, logging each one; returns how many went.
int removeLeftovers(const QString& folder);

}  // namespace WholeFile
