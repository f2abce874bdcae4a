#include "session/SessionLifecycle.h"

#include "platform/Clock.h"

SessionLifecycle::SessionLifecycle(std::shared_ptr<Clock> clock, SessionStore& store, LifecycleHost& host,
                                   QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_store(store), m_host(host)
{
}

SessionLifecycle::~SessionLifecycle() = default;
