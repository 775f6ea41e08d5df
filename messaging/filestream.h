#ifndef FILESTREAM_H
#define FILESTREAM_H

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

class QFile;

// How opening a media file by name went.
enum class RegularFileOpen {
    Opened,      // a regular file, now open
    NotRegular,  // the name is a FIFO, device, directory or socket (or a link to one)
    Failed       // the name could not be opened at all
};

// Opens `path` for reading without ever waiting: a FIFO without a writer or a device cannot hold
// the event loop, and what was opened is checked to be a regular file. On Opened, `file` holds
// it and `size` its size; otherwise `error` says why not.
RegularFileOpen openRegularFile(const QString& path, QFile& file, qint64* size, QString* error);

// A file sent as the end of a reply payload whose head already announced its size. It reads the
// file one piece at a time, sums each piece into the payload's checksum and checks that the file
// ends exactly where the head said. It holds its file open only while it is being sent: a stream
// queued behind other replies lets go of it and opens it again when its turn comes.
class FileStream
{
public:
    // Each download that is sending (its socket took its last piece) sends one piece per turn of
    // the event loop. Few of them send large pieces, which a lone download needs to keep pace with
    // a plain send loop; more send smaller ones, so that a turn of all of them stays near
    // kTurnBytes and other connections wait little between turns.
    static constexpr qint64 kMaxPiece = 768 * 1024;
    static constexpr qint64 kMinPiece = 32 * 1024;
    static constexpr qint64 kTurnBytes = 4 * 1024 * 1024;
    static qint64 pieceSize(int sendingStreams);

    enum class Result {
        Piece,       // a piece is ready to send
        End,         // every byte has been read and the file ended where announced
        Unopenable,  // the file could not be opened again when its turn came
        NotRegular,  // when its turn came, the name was no longer a regular file
        Shorter,     // the file ended early, or was shorter when opened again
        Longer,      // the file ran on past its size, or was longer when opened again
        ReadFailed,  // reading failed
        PeerGone,    // the connection closed before the reply went out whole
        Abandoned,   // a download ahead of it on the connection failed, so it was never sent
        ProgramEnded  // the program ended before the reply went out whole
    };
    // The one log text of each result but Piece and End.
    static QString faultText(Result result);

    // Told once when the stream cannot end its reply; it may write an operation row.
    using CutShort = std::function<void(Result fault, const QString& fileName)>;

    // `file` is open for reading at its start and holds `size` bytes; `path` is the name it was
    // opened by, and opened by again at its turn; `sum` is the checksum of the payload bytes
    // before the file.
    FileStream(std::unique_ptr<QFile> file, const QString& path, qint64 size, quint64 sum, quint32 type,
               CutShort cutShort);
    ~FileStream();
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    // Closes the file until the stream's turn comes; only before anything has been read.
    void release();
    bool isOpen() const;

    // With no piece pending: the next piece of at most `size` bytes (opening the file again first
    // when it was released), End once the whole file has gone, or a fault. With a piece pending:
    // Piece at once.
    Result readPiece(qint64 size);
    const char* piece() const { return m_piece.constData(); }
    qint64 pieceSize() const { return m_ready; }
    void pieceSent();

    // Bytes of the file not yet sent, the pending piece included.
    qint64 unsent() const { return m_left + m_ready; }
    bool finished() const { return unsent() == 0; }
    // The frame's end: the payload's checksum and the type again.
    QByteArray tail() const;

    const QString& fileName() const { return m_path; }
    // Why the file could not be opened again (Unopenable, NotRegular).
    const QString& openError() const { return m_openError; }
    // Reports the fault to whoever started the stream; only the first report counts.
    void reportCutShort(Result fault);
    // Whom to report to, taken out of the stream: nobody is told by it afterwards.
    CutShort takeCutShort() { return std::exchange(m_cutShort, nullptr); }
    // The type of the reply the file ends.
    quint32 type() const { return m_type; }

private:
    Result open();

    // Null while released and once read whole.
    std::unique_ptr<QFile> m_file;
    const QString m_path;
    const qint64 m_size;
    qint64 m_left;
    quint64 m_sum;
    const quint32 m_type;
    CutShort m_cutShort;
    QString m_openError;
    QByteArray m_piece;
    // Bytes at the start of m_piece read and summed but not yet sent.
    qint64 m_ready = 0;
};

#endif  // FILESTREAM_H
