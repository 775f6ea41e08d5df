/*
 * Carries out the steps every host request shares: setting the reply status together with its
 * operation row, checking that status before each send, and looking up a terminal record under the
 * record-maps lock. It also writes a record's row or mask back to the database once that lock has
 * been released. lockTerminal and unlockTerminals bracket every record access.
 * storeTerminalRowAndUnlock takes over a lock its caller already holds and releases it before the
 * database call.
 */
#include "requesthandler.h"

#include "helper_sql.h"
#include "m_terminal.h"
#include "sysenvironment.h"
#include "tcp_messagepush_session.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

RequestHandler::RequestHandler(Tcp_MessagePush_Session* session, int type, const QString& tag)
    : BaseMessage(session, type), m_tag(tag)
{
}

void RequestHandler::conclude(quint16 status, const QString& text)
{
    setReplyStatus(status);
    writeLog(m_tag, status, text);
}

void RequestHandler::conclude(quint16 status)
{
    conclude(status, statusText(status));
}

void RequestHandler::setReplyStatus(quint16 status)
{
    m_session->setStatus(status);
    m_statusSet = true;
}

void RequestHandler::prepareSend(Word word)
{
    Q_ASSERT_X(m_statusSet, qPrintable(m_tag), "reply without a status of its own");
    // A release build only warns and still sends, carrying whatever status the connection last
    // held.
    if (!m_statusSet)
        qWarning().noquote() << m_tag << "replies without setting its status";
    if (word == Word::Attach)
        attachUpdateFlags();
    m_statusSet = false;
}

bool RequestHandler::replyBytes(const QByteArray& bytes, Word word)
{
    prepareSend(word);
    return m_session->sendReply(bytes, bytes.size());
}

bool RequestHandler::replyWithFile(const QByteArray& prefix, std::unique_ptr<QFile> file, const QString& path,
                                   qint64 fileSize, Word word)
{
    prepareSend(word);
    // The row of the request said 200 when the file's head went out; a file that then does not
    // follow whole gets a row of its own.
    return m_session->sendFileReply(prefix, std::move(file), path, fileSize,
                                    [this](FileStream::Result fault, const QString& fileName) {
                                        writeLog(m_tag, 500,
                                                 FileStream::faultText(fault) + QFileInfo(fileName).fileName());
                                    });
}

QString RequestHandler::statusText(quint16 status) const
{
    return m_env->statusTexts()->value(status);
}

M_Terminal* RequestHandler::lockTerminal(quint32 ipv4)
{
    QMutex& lock = m_env->recordMapsLock();
    lock.lock();
    const TerminalRecords* terminals = m_env->terminals();
    // value() gives a null pointer for an unknown number, so an unknown terminal and an absent map
    // both release the lock and return null.
    M_Terminal* terminal = terminals ? terminals->value(ipv4).data() : nullptr;
    if (!terminal)
        lock.unlock();
    return terminal;
}

void RequestHandler::unlockTerminals()
{
    m_env->recordMapsLock().unlock();
}

void RequestHandler::storeTerminalRowAndUnlock(const M_Terminal& terminal, quint32 ipv4)
{
    // updateTerminal reads the record while it writes, so it gets a copy of the columns it
    // stores: the map's lock is never held across a database call.
    M_Terminal row;
    row.setSn(terminal.sn());
    row.setScreenW(terminal.screenW());
    row.setScreenH(terminal.screenH());
    row.setTerminalName(terminal.terminalName());
    row.setMac(terminal.mac());
    row.setIsActivate(terminal.isActivate());
    row.setProtoMultimediaControl(terminal.protoMultimediaControl());
    row.setSerialPortArray(terminal.serialPortArray());
    row.setVersion(terminal.version());
    unlockTerminals();

    // When the update fails, the record keeps its old last-update time.
    if (!m_sql->updateTerminal(&row))
        return;
    // The record may have been removed or replaced while unlocked, so the time updateTerminal left
    // in the copy is written back only to a record that still has the same sn.
    withTerminal(ipv4, [&row](M_Terminal& stored) {
        if (stored.sn() == row.sn())
            stored.setLastUpdateTime(row.lastUpdateTime());
    });
}

bool RequestHandler::changeTerminalMask(quint32 ipv4, quint32 raise, quint32 clear)
{
    quint32 mask = 0;
    const bool registered = withTerminal(ipv4, [&](M_Terminal& terminal) {
        // Raising comes before clearing, so a bit in both ends up cleared. For example, a mask of
        // 0x4 with raise 0x3 and clear 0x1 ends as 0x6.
        terminal.raiseUpdateBits(raise);
        mask = terminal.clearUpdateBits(clear);
    });
    if (registered)
        m_sql->updateTerminalUpdateIdArray(ipv4, mask);
    return registered;
}
