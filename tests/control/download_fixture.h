#pragma once

// Media files of any size made on the fly, and the fake master's download replies streamed from
// them, so that neither side of a test holds a large file in memory.

#include "link_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <cstring>
#include <memory>

namespace slavefixture {

// 64 KiB blocks of one random pattern, each with its number in its first 8 bytes, so that no two
// blocks are alike and a block out of place changes the MD5.
class MadeFile
{
public:
    static constexpr qint64 kBlock = 64 << 10;

    MadeFile(qint64 size, quint32 seed) : m_size(size), m_pattern(int(kBlock), Qt::Uninitialized)
    {
        QRandomGenerator random(seed);
        random.fillRange(reinterpret_cast<quint32*>(m_pattern.data()), int(kBlock / 4));
    }

    qint64 size() const { return m_size; }

    void fill(qint64 offset, char* out, qint64 size) const
    {
        while (size > 0) {
            const qint64 block = offset / kBlock;
            const qint64 within = offset % kBlock;
            const qint64 piece = std::min(size, kBlock - within);
            std::memcpy(out, m_pattern.constData() + within, size_t(piece));
            for (qint64 i = within; i < 8 && i < within + piece; ++i)
                out[i - within] = char(quint64(block) >> (8 * i));
            out += piece;
            offset += piece;
            size -= piece;
        }
    }

    QByteArray md5() const
    {
        QCryptographicHash hash(QCryptographicHash::Md5);
        QByteArray piece(1 << 20, Qt::Uninitialized);
        for (qint64 at = 0; at < m_size; at += piece.size()) {
            const qint64 n = std::min<qint64>(piece.size(), m_size - at);
            fill(at, piece.data(), n);
            hash.addData(piece.constData(), int(n));
        }
        return hash.result().toHex();
    }

    QByteArray bytes() const
    {
        QByteArray all(int(m_size), Qt::Uninitialized);
        fill(0, all.data(), m_size);
        return all;
    }

private:
    qint64 m_size;
    QByteArray m_pattern;
};

inline QByteArray varint(quint64 value)
{
    QByteArray out;
    do {
        out.append(char((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
        value >>= 7;
    } while (value > 0);
    return out;
}

// How a streamed download reply is laid out.
struct ReplyShape
{
    bool fileFirst = false;     // the file's bytes before the name and MD5
    qint64 claimedExtra = 0;    // the file field claims this many bytes more than it holds
    qint64 garbledByte = -1;    // this byte of the file differs from the made one
};

// The payload {file_name, file_md5, file_bytes} of a download reply for the file, made as sent.
inline std::shared_ptr<StreamedPayload> downloadPayload(std::shared_ptr<const MadeFile> file, const QByteArray& name,
                                                        const QByteArray& md5, const ReplyShape& shape = ReplyShape())
{
    const QByteArray fields = QByteArray("\x0A", 1) + varint(quint64(name.size())) + name + QByteArray("\x12", 1)
                              + varint(quint64(md5.size())) + md5;
    const QByteArray fileHead = QByteArray("\x1A", 1) + varint(quint64(file->size() + shape.claimedExtra));
    const QByteArray before = shape.fileFirst ? fileHead : fields + fileHead;
    const QByteArray after = shape.fileFirst ? fields : QByteArray();
    auto payload = std::make_shared<StreamedPayload>();
    payload->size = before.size() + file->size() + after.size();
    const qint64 garbled = shape.garbledByte;
    payload->fill = [file, before, after, garbled](qint64 offset, char* out, qint64 size) {
        const qint64 fileEnd = before.size() + file->size();
        for (qint64 at = offset; at < offset + size;) {
            char* to = out + (at - offset);
            const qint64 left = offset + size - at;
            if (at < before.size()) {
                const qint64 n = std::min(left, before.size() - at);
                std::memcpy(to, before.constData() + at, size_t(n));
                at += n;
            } else if (at < fileEnd) {
                const qint64 n = std::min(left, fileEnd - at);
                const qint64 inFile = at - before.size();
                file->fill(inFile, to, n);
                if (garbled >= inFile && garbled < inFile + n)
                    to[garbled - inFile] = char(to[garbled - inFile] ^ 0x01);
                at += n;
            } else {
                const qint64 n = std::min(left, fileEnd + after.size() - at);
                std::memcpy(to, after.constData() + (at - fileEnd), size_t(n));
                at += n;
            }
        }
    };
    return payload;
}

// The listed MD5 a download request asks for.
inline QByteArray requestedMd5(const MasterRequest& request)
{
    protobuf_Data::Video_File_Download asked;
    return MessageIo::parse(asked, request.payload) ? QByteArray::fromStdString(asked.file_md5()) : QByteArray();
}

inline void queueDownload(Helper_Message_Push_Slave* link, SlaveMedia::Kind kind, const QString& name,
                          const QByteArray& md5)
{
    Msg_File_Download* request = SlaveMedia::newDownload(kind, link);
    request->buildRequest(name, md5);
    link->Append(request);
}

// The hidden files in a folder: the writer's temporaries and nothing else in these tests.
inline QStringList hiddenFiles(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).filter(QRegularExpression(QStringLiteral("^\\.")));
}

inline QByteArray fileMd5(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    return hash.result().toHex();
}

}  // namespace slavefixture
