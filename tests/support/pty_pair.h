#pragma once

// A serial line for tests: socat joins two pseudo-terminals, so bytes written to one end come out
// of the other, as on a null-modem cable. Both ends are symlinks in a private temporary folder.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

class PtyPair
{
public:
    ~PtyPair()
    {
        if (m_socat) {
            m_socat->kill();
            m_socat->waitForFinished(5000);
        }
    }

    // False (with the reason in *error) when socat does not start or make both ends.
    bool start(QString* error = nullptr)
    {
        if (!m_dir.isValid())
            return fail(error, QStringLiteral("no temporary folder"));
        m_socat = std::make_unique<QProcess>();
        m_socat->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_socat->start(QStringLiteral("socat"), {QStringLiteral("pty,raw,echo=0,link=") + near(),
                                                 QStringLiteral("pty,raw,echo=0,link=") + far()});
        if (!m_socat->waitForStarted(10000))
            return fail(error, QStringLiteral("socat did not start: ") + m_socat->errorString());
        QElapsedTimer timer;
        timer.start();
        while (!(QFile::exists(near()) && QFile::exists(far()))) {
            if (timer.elapsed() > 10000 || m_socat->state() != QProcess::Running)
                return fail(error, QStringLiteral("socat made no pseudo-terminals"));
            QThread::msleep(10);
        }
        return true;
    }

    // The end the code under test opens, and the device's end.
    QString near() const { return m_dir.path() + QStringLiteral("/near"); }
    QString far() const { return m_dir.path() + QStringLiteral("/far"); }

private:
    static bool fail(QString* error, const QString& reason)
    {
        if (error)
            *error = reason;
        return false;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_socat;
};
