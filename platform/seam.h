#pragma once

#include <QAtomicPointer>

// The back-end slot of one platform facility: a stand-in until a program installs its own, and
// back to the stand-in when nullptr is installed. Takes no ownership. Constant-initialised, so a
// static initialiser elsewhere never sees an empty slot.
template <typename Interface>
class Seam
{
public:
    constexpr explicit Seam(Interface* standIn) : m_standIn(standIn), m_current(standIn) {}

    Interface* current() const { return m_current.loadAcquire(); }
    void install(Interface* backend) { m_current.storeRelease(backend ? backend : m_standIn); }

private:
    Interface* const m_standIn;
    QAtomicPointer<Interface> m_current;
};
