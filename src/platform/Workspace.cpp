#include "platform/Workspace.h"

std::optional<QString> RunningApplication::executableName() const
{
    if (!executablePath || executablePath->isEmpty())
        return std::nullopt;
    return executablePath->section(QLatin1Char('/'), -1);
}

Workspace::ObserverToken Workspace::addLaunchObserver(Observer observer)
{
    bool first = false;
    ObserverToken token = 0;
    {
        std::lock_guard lock(m_observerMutex);
        first = m_launchObservers.isEmpty() && m_terminateObservers.isEmpty();
        token = m_nextToken++;
        m_launchObservers.insert(token, std::move(observer));
    }
    if (first)
        observingChanged(true);
    return token;
}

Workspace::ObserverToken Workspace::addTerminateObserver(Observer observer)
{
    bool first = false;
    ObserverToken token = 0;
    {
        std::lock_guard lock(m_observerMutex);
        first = m_launchObservers.isEmpty() && m_terminateObservers.isEmpty();
        token = m_nextToken++;
        m_terminateObservers.insert(token, std::move(observer));
    }
    if (first)
        observingChanged(true);
    return token;
}

void Workspace::removeObserver(ObserverToken token)
{
    bool last = false;
    {
        std::lock_guard lock(m_observerMutex);
        const bool removed = m_launchObservers.remove(token) + m_terminateObservers.remove(token) > 0;
        last = removed && m_launchObservers.isEmpty() && m_terminateObservers.isEmpty();
    }
    if (last)
        observingChanged(false);
}

void Workspace::postLaunch(const RunningApplication& application) { post(true, application); }
void Workspace::postTerminate(const RunningApplication& application) { post(false, application); }

void Workspace::post(bool launch, const RunningApplication& application)
{
    // Copied first: an observer may remove itself (or others) while being called.
    QList<Observer> observers;
    {
        std::lock_guard lock(m_observerMutex);
        observers = (launch ? m_launchObservers : m_terminateObservers).values();
    }
    for (const Observer& observer : observers)
        if (observer)
            observer(application);
}
