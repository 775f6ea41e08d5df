#pragma once

#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <optional>

// The master level of the PC's default sound output, 0.0 (silent) to 1.0 (full).
class VolumeControl
{
public:
    virtual ~VolumeControl() = default;

    // Nothing (with the reason in *error) when the level cannot be read.
    virtual std::optional<double> masterLevel(QString* error = nullptr) = 0;
    // False (with the reason in *error) when the level could not be set.
    virtual bool setMasterLevel(double level, QString* error = nullptr) = 0;
    // Sets the level `target` gives for the current one. When the current level cannot be read,
    // nothing is set: a step from a guessed level could jump the volume. A back-end with a time
    // limit holds the read and the set to one limit together. False (with the reason in *error)
    // when the level was not set.
    virtual bool changeMasterLevel(const std::function<double(double)>& target, QString* error = nullptr);

    // The back-end in use: until a program installs one, a stand-in that only logs.
    static VolumeControl* current();
    // Takes no ownership; nullptr goes back to the stand-in.
    static void install(VolumeControl* backend);
};

// The sound server's default sink over the PulseAudio client protocol (a PipeWire session
// serves it too), one short connection per call. The level is the sink volume over the
// server's normal volume, as the server's own tools show it in percent; setting it sets every
// channel alike. A server that does not answer fails the call after the time limit instead of
// holding up the caller; after that, calls fail at once until the server is asked again, at
// most once every kRecheckMs, so a queue of calls is not held up by the limit once per call.
class PulseVolume : public VolumeControl
{
public:
    static constexpr int kDefaultTimeoutMs = 2000;
    static constexpr int kRecheckMs = 2000;

    explicit PulseVolume(int timeoutMs = kDefaultTimeoutMs);

    std::optional<double> masterLevel(QString* error = nullptr) override;
    bool setMasterLevel(double level, QString* error = nullptr) override;
    // One connection and one time limit for the read and the set.
    bool changeMasterLevel(const std::function<double(double)>& target, QString* error = nullptr) override;

private:
    // One connection: reads the default output's level and sets the level `step` gives for it,
    // if any. Fails at once while the server is not to be asked again yet.
    bool exchange(const std::function<std::optional<double>(double)>& step, QString* error);

    int m_timeoutMs;
    // Started when the server last failed to answer in time; invalid while it answers.
    QElapsedTimer m_sinceUnanswered;
};
