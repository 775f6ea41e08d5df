#ifndef FILESTREAM_H
#define FILESTREAM_H

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QFile;

// A file sent as the end of a reply payload whose head already announced its size. It reads the
// file one piece at a time, sums each piece into the payload's checksum and checks that the file
// ends exactly where the head said. It holds its file open only while it is being sent: a stream
// queued behind other replies lets go of it and opens it again when its turn comes.
class FileStream
{
public:
    // Each stream under way (its file open) sends one piece per turn of the event loop. Few
    // streams send large pieces, which a lone download needs to keep pace with a plain send loop;
    // more streams send smaller ones, so that a turn of all of them stays near kTurnBytes and
    // other connections wait little between turns.
    static constexpr qint64 kMaxPiece = 768 * 1024;
    static constexpr qint64 kMinPiece = 128 * 1024;
    static constexpr qint64 kTurnBytes = 4 * 1024 * 1024;

    enum class Result {
        Piece,       // a piece is ready to send
        End,         // every byte has been read and the file ended where announced
        Unopenable,  // the file could not be opened again when its turn came
        Shorter,     // the file ended early, or was shorter when opened again
        Longer,      // the file ran on past its size, or was longer when opened again
        ReadFailed,  // reading failed
        PeerGone     // the connection closed before the reply went out whole
    };
    // The one log text of each result but Piece and End.
    static QString faultText(Result result);

    // Told once when the stream cannot end its reply; it may write an operation row.
    using CutShort = std::function<void(Result fault, const QString& fileName)>;

    // `file` is open for reading at its start and holds `size` bytes; `sum` is the checksum of
    // the payload bytes before the file.
    FileStream(std::unique_ptr<QFile> file, qint64 size, quint64 sum, quint32 type, CutShort cutShort);
    ~FileStream();
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    // Closes the file until the stream's turn comes; only before anything has been read.
    void release();
    bool isOpen() const;

    // With no piece pending: the next piece (opening the file again first when it was released),
    // End once the whole file has gone, or a fault. With a piece pending: Piece at once.
    Result readPiece();
    bool hasPiece() const { return m_ready > 0; }
    const char* piece() const { return m_piece.constData(); }
    qint64 pieceSize() const { return m_ready; }
    void pieceSent();

    // Bytes of the file not yet sent, the pending piece included.
    qint64 unsent() const { return m_left + m_ready; }
    bool finished() const { return unsent() == 0; }
    // The frame's end: the payload's checksum and the type again.
    QByteArray tail() const;

    QString fileName() const;
    // Why the file could not be opened again (Unopenable).
    QString openError() const;
    // Reports the fault to whoever started the stream; only the first report counts.
    void reportCutShort(Result fault);

private:
    Result open();
    // Closes the file; the stream is no longer under way.
    void closeFile();

    std::unique_ptr<QFile> m_file;
    const qint64 m_size;
    qint64 m_left;
    quint64 m_sum;
    const quint32 m_type;
    CutShort m_cutShort;
    QByteArray m_piece;
    // Bytes at the start of m_piece read and summed but not yet sent.
    qint64 m_ready = 0;
};

#endif  // FILESTREAM_H
