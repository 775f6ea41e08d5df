#include "volumecontrol.h"

#include "seam.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDebug>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/volume.h>

#include <cmath>

namespace {

class LoggingVolume : public VolumeControl
{
public:
    std::optional<double> masterLevel(QString* error) override
    {
        if (error)
            *error = QStringLiteral("no volume back-end installed");
        return std::nullopt;
    }

    bool setMasterLevel(double level, QString* error) override
    {
        qWarning("No volume back-end installed: level %.2f not set", level);
        if (error)
            *error = QStringLiteral("no volume back-end installed");
        return false;
    }
};

// The level the sink's loudest channel is at, 1.0 being the server's normal volume.
double levelOf(const pa_cvolume& volume)
{
    return double(pa_cvolume_max(&volume)) / PA_VOLUME_NORM;
}

LoggingVolume g_loggingVolume;
Seam<VolumeControl> g_volume(&g_loggingVolume);

// One connection to the sound server, driven by its own main loop in the caller's thread until
// each step is answered or the time limit runs out.
class PulseSession
{
public:
    explicit PulseSession(int timeoutMs) : m_deadline(timeoutMs)
    {
        m_loop = pa_mainloop_new();
        if (m_loop)
            m_context = pa_context_new(pa_mainloop_get_api(m_loop), "Lumivar");
    }

    ~PulseSession()
    {
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop)
            pa_mainloop_free(m_loop);
    }

    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    QString error() const { return m_error; }
    // Whether a step failed because the server did not answer within the time limit.
    bool unanswered() const { return m_unanswered; }

    // The default sink's name and volume; false when any step fails.
    bool readDefaultSink(QByteArray* name, pa_cvolume* volume)
    {
        if (!connect())
            return false;
        m_sinkName.clear();
        if (!wait(pa_context_get_server_info(m_context, &PulseSession::onServerInfo, this), "server information"))
            return false;
        if (m_sinkName.isEmpty())
            return fail(QStringLiteral("the sound server has no default output"));
        m_haveVolume = false;
        if (!wait(pa_context_get_sink_info_by_name(m_context, m_sinkName.constData(), &PulseSession::onSinkInfo, this),
                  "output information"))
            return false;
        if (!m_haveVolume)
            return fail(QStringLiteral("the default output %1 went away").arg(QString::fromUtf8(m_sinkName)));
        *name = m_sinkName;
        *volume = m_volume;
        return true;
    }

    bool setSinkVolume(const QByteArray& name, const pa_cvolume& volume)
    {
        m_success = false;
        if (!wait(pa_context_set_sink_volume_by_name(m_context, name.constData(), &volume, &PulseSession::onSuccess,
                                                     this),
                  "setting the volume"))
            return false;
        return m_success || fail(QStringLiteral("the sound server refused the volume: %1").arg(lastServerError()));
    }

private:
    bool connect()
    {
        if (!m_context)
            return fail(QStringLiteral("no sound client could be made"));
        // No autospawn: the agent uses the session's server or none, it never starts one.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(QStringLiteral("no sound server: %1").arg(lastServerError()));
        const bool settled = runUntil([this] {
            const pa_context_state_t state = pa_context_get_state(m_context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!settled)
            return fail(QStringLiteral("the sound server did not answer in time"));
        if (pa_context_get_state(m_context) != PA_CONTEXT_READY)
            return fail(QStringLiteral("no sound server: %1").arg(lastServerError()));
        return true;
    }

    bool wait(pa_operation* operation, const char* step)
    {
        if (!operation)
            return fail(QStringLiteral("%1 failed: %2").arg(QLatin1String(step), lastServerError()));
        const bool done = runUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        const bool finished = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        if (!done)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        if (!done)
            return fail(QStringLiteral("%1: the sound server did not answer in time").arg(QLatin1String(step)));
        if (!finished)
            return fail(QStringLiteral("%1 failed: %2").arg(QLatin1String(step), lastServerError()));
        return true;
    }

    template <typename Done>
    bool runUntil(Done done)
    {
        while (!done()) {
            const qint64 left = m_deadline.remainingTime();
            if (left <= 0) {
                m_unanswered = true;
                return false;
            }
            if (pa_mainloop_prepare(m_loop, int(left * 1000)) < 0 || pa_mainloop_poll(m_loop) < 0
                || pa_mainloop_dispatch(m_loop) < 0)
                return false;
        }
        return true;
    }

    QString lastServerError() const
    {
        return QString::fromUtf8(pa_strerror(m_context ? pa_context_errno(m_context) : PA_ERR_UNKNOWN));
    }

    bool fail(const QString& reason)
    {
        m_error = reason;
        return false;
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* self)
    {
        if (info && info->default_sink_name)
            static_cast<PulseSession*>(self)->m_sinkName = QByteArray(info->default_sink_name);
    }

    static void onSinkInfo(pa_context*, const pa_sink_info* info, int endOfList, void* self)
    {
        auto* session = static_cast<PulseSession*>(self);
        if (endOfList || !info)
            return;
        session->m_volume = info->volume;
        session->m_haveVolume = true;
    }

    static void onSuccess(pa_context*, int success, void* self)
    {
        static_cast<PulseSession*>(self)->m_success = success != 0;
    }

    QDeadlineTimer m_deadline;
    pa_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    QString m_error;
    QByteArray m_sinkName;
    pa_cvolume m_volume{};
    bool m_haveVolume = false;
    bool m_success = false;
    bool m_unanswered = false;
};

}  // namespace

VolumeControl* VolumeControl::current()
{
    return g_volume.current();
}

void VolumeControl::install(VolumeControl* backend)
{
    g_volume.install(backend);
}

bool VolumeControl::changeMasterLevel(const std::function<double(double)>& target, QString* error)
{
    const std::optional<double> current = masterLevel(error);
    return current && setMasterLevel(target(*current), error);
}

PulseVolume::PulseVolume(int timeoutMs) : m_timeoutMs(timeoutMs)
{
}

std::optional<double> PulseVolume::masterLevel(QString* error)
{
    std::optional<double> level;
    exchange(
        [&level](double current) {
            level = current;
            return std::optional<double>();
        },
        error);
    return level;
}

bool PulseVolume::setMasterLevel(double level, QString* error)
{
    return changeMasterLevel([level](double) { return level; }, error);
}

bool PulseVolume::changeMasterLevel(const std::function<double(double)>& target, QString* error)
{
    return exchange([&target](double current) { return std::optional<double>(target(current)); }, error);
}

bool PulseVolume::exchange(const std::function<std::optional<double>(double)>& step, QString* error)
{
    if (m_sinceUnanswered.isValid() && !m_sinceUnanswered.hasExpired(kRecheckMs)) {
        if (error)
            *error = QStringLiteral("the sound server did not answer in time; it is not asked again until %1 ms "
                                    "after that")
                         .arg(kRecheckMs);
        return false;
    }
    PulseSession session(m_timeoutMs);
    QByteArray sink;
    pa_cvolume volume{};
    bool done = session.readDefaultSink(&sink, &volume);
    const std::optional<double> level = done ? step(levelOf(volume)) : std::nullopt;
    if (level) {
        const double bounded = qBound(0.0, *level, double(PA_VOLUME_MAX) / PA_VOLUME_NORM);
        pa_cvolume_set(&volume, volume.channels, pa_volume_t(std::lround(bounded * PA_VOLUME_NORM)));
        done = session.setSinkVolume(sink, volume);
    }
    if (session.unanswered())
        m_sinceUnanswered.start();
    else
        m_sinceUnanswered.invalidate();
    if (!done && error)
        *error = session.error();
    return done;
}
