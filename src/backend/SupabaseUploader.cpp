#include "backend/SupabaseUploader.h"

#include "backend/BackendConfig.h"
#include "platform/Defaults.h"
#include "platform/Log.h"

#include <QUrl>

SupabaseUploader::SupabaseUploader(QObject* parent) : QObject(parent)
{
    const QString storedStyle = Defaults::standard()->string(QStringLiteral("characterStyle"));
    m_characterStyle = storedStyle.isEmpty() ? QStringLiteral("cat") : storedStyle;

    Log::console(lcBackend, "Vestibrook", QStringLiteral("SupabaseUploader.init begin"));
    const QUrl base(BackendConfig::baseAddress(), QUrl::StrictMode);
    if (!BackendConfig::isBackendConfigured() || !base.isValid() || base.scheme().isEmpty()) {
        Log::console(lcBackend, "Vestibrook", QStringLiteral("SupabaseUploader.init skipped: config missing"));
        return;
    }
    // later: start the backend client, realtime channels, polling and session recovery.
    Log::console(lcBackend, "Vestibrook", QStringLiteral("SupabaseUploader.init end"));
}

void SupabaseUploader::setCharacterStyle(const QString& style)
{
    m_characterStyle = style;
    emit characterStyleChanged();
}

void SupabaseUploader::setPinnedProjects(const QSet<QString>& projects)
{
    m_pinnedProjects = projects;
    emit pinnedProjectsChanged();
}

void SupabaseUploader::setMutedProjects(const QSet<QString>& projects)
{
    m_mutedProjects = projects;
    emit mutedProjectsChanged();
}

void SupabaseUploader::setUserId(const QString& userId, bool verifyDeviceRow)
{
    m_cachedUserId = userId;
    // later: the per-user work (device row check when asked, device projects, stale
    // permissions, settings channels, id migration).
    (void)verifyDeviceRow;
}

void SupabaseUploader::clearUserId()
{
    m_cachedUserId.reset();
}

QCoro::Task<> SupabaseUploader::checkHeartbeatRowOnStartup()
{
    // later: check the device row; without a backend client there is none, and the pairing
    // stays as it is.
    co_return;
}

// later: the three below upload through the backend client, which nothing creates yet; like
// every operation that needs a backend, they return at once without one.

QCoro::Task<> SupabaseUploader::uploadAgentStatus(StatusUpdate update)
{
    (void)update;
    co_return;
}

QCoro::Task<> SupabaseUploader::syncUsage(QMap<QString, AgentUsage> usageByAgent)
{
    (void)usageByAgent;
    co_return;
}

QCoro::Task<> SupabaseUploader::sendHeartbeatIfDue(int activeSessionCount)
{
    (void)activeSessionCount;
    co_return;
}
