#ifndef REQUESTHANDLER_H
#define REQUESTHANDLER_H

#include "basemessage.h"
#include "message_io.h"

#include <QString>

#include <memory>
#include <utility>

class M_Terminal;
class QFile;

// What every host request handler shares, in the order a handler uses it:
//   1. parseOrReject(): the whole payload into the request; a failure is the 402 path (status 402
//      and its operation row), after which the handler sends its reply still empty;
//   2. the work, with terminal records touched only through withTerminal() / updateTerminalRow()
//      / changeTerminalMask();
//   3. conclude(): the status, then the operation row with the same code;
//   4. reply() / replyBytes(): the reply serialized at its exact size, the peer terminal's mask
//      copied into the reply word where the type asks for it, and sent.
//
// Every reply carries the status its own request set. The connection keeps the last status it
// was given, so a path that set none would report an earlier request's outcome; a debug build
// stops on such a path.
class RequestHandler : public BaseMessage
{
public:
    // Reply word: left as the connection holds it, or the peer terminal's mask copied in first.
    enum class Word { Keep, Attach };

protected:
    RequestHandler(Tcp_MessagePush_Session* session, int type, const QString& tag);

    template <typename Request>
    bool parseOrReject(Request& request, const QByteArray& payload)
    {
        if (MessageIo::parse(request, payload))
            return true;
        conclude(402);
        return false;
    }

    // The status of the reply, then the operation row (tag, status, text).
    void conclude(quint16 status, const QString& text);
    // The same with the status table's text for the code (empty for a code it lacks).
    void conclude(quint16 status);
    // The status alone, for types that write no operation row.
    void setReplyStatus(quint16 status);

    // Both return whether the reply frame was written to the connection.
    template <typename Reply>
    bool reply(const Reply& message, Word word = Word::Keep)
    {
        QByteArray bytes;
        // A reply over 2 GiB cannot be framed; it goes out empty rather than cut.
        (void)MessageIo::serialize(message, bytes);
        return replyBytes(bytes, word);
    }
    bool replyBytes(const QByteArray& bytes, Word word = Word::Keep);
    // A reply whose payload is `prefix` followed by the file's `fileSize` bytes, streamed from
    // the open file (opened by `path`) as the connection drains. A file that does not follow
    // whole writes an operation row of status 500 with the fault's text and the file's name.
    bool replyWithFile(const QByteArray& prefix, std::unique_ptr<QFile> file, const QString& path, qint64 fileSize,
                       Word word);

    QString statusText(quint16 status) const;
    const QString& tag() const { return m_tag; }

    // Runs `access` on the registered terminal of that IPv4 number under the record-maps lock and
    // returns true; false when the terminal map has no such number. `access` touches record fields
    // and the connection's reply state only: no database call, no send.
    template <typename Access>
    bool withTerminal(quint32 ipv4, Access&& access)
    {
        M_Terminal* terminal = lockTerminal(ipv4);
        if (!terminal)
            return false;
        std::forward<Access>(access)(*terminal);
        unlockTerminals();
        return true;
    }

    bool isRegistered(quint32 ipv4)
    {
        return withTerminal(ipv4, [](M_Terminal&) {});
    }

    // Applies `change` to the registered terminal as withTerminal() does, then stores its row with
    // Helper_Sql::updateTerminal outside the lock. False when the terminal is not registered.
    template <typename Change>
    bool updateTerminalRow(quint32 ipv4, Change&& change)
    {
        M_Terminal* terminal = lockTerminal(ipv4);
        if (!terminal)
            return false;
        std::forward<Change>(change)(*terminal);
        storeTerminalRowAndUnlock(*terminal, ipv4);
        return true;
    }

    // Raises and clears bits of a registered terminal's pending-update mask (low 32 bits), in the
    // record and then in its row. False, with nothing changed, when it is not registered.
    bool changeTerminalMask(quint32 ipv4, quint32 raise, quint32 clear);

private:
    // What every send does first: the status check and the reply word.
    void prepareSend(Word word);
    // Takes the record-maps lock; returns the terminal with the lock held, or null with it released.
    M_Terminal* lockTerminal(quint32 ipv4);
    void unlockTerminals();
    void storeTerminalRowAndUnlock(const M_Terminal& terminal, quint32 ipv4);

    const QString m_tag;
    // Set by every status setter, cleared by each send: a send without it is a stale status.
    bool m_statusSet = false;
};

#endif  // REQUESTHANDLER_H
