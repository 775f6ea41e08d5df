#ifndef MEDIASTORE_H
#define MEDIASTORE_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// The host's four media folders below the application directory, and the one way a request's
// type and MD5 text become a file in them. Clients name files by type and MD5 text only; a text
// that is not exactly 32 hex digits, or a type outside 1 to 4, names no file, so no request can
// reach a path outside these folders.
class MediaStore
{
public:
    explicit MediaStore(const QString& appDir);

    static bool isMediaType(qint64 type);
    static bool isMd5Text(const QByteArray& md5);

    // appDir + "/multimedia/<kind>/" + the MD5 text in lower case; empty when the guard refuses
    // the pair. Linux names are case-sensitive, so one file answers to either case of its MD5.
    QString filePath(qint64 type, const QByteArray& md5) const;
    // The folder of a type 1 to 4, without a trailing slash; empty for any other type.
    QString folderPath(qint64 type) const;

    // Creates the folders that are missing, with their parents; false when one cannot be made.
    bool makeFolders() const;
    // Removes the temporary files that cut-off uploads left in the four folders.
    void removeLeftovers() const;

private:
    QString m_root;
};

// The terminal numbers of a distribution list text ("3232235777,3232235778,"): every part that
// is a decimal IPv4 number, in order, duplicates kept. Empty parts and parts that are not such a
// number name no terminal and are left out.
QVector<quint32> distributionTerminals(const QString& list);
// The same for parts already split at ",".
QVector<quint32> terminalNumbers(const QStringList& parts);

#endif  // MEDIASTORE_H
