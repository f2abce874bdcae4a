/*
 * Answers an access request by bringing the desktop app forward and posting one key to its
 * process. The checks run in order, tool, accessibility trust, running app, and each failed one
 * returns false before any key is sent. The system calls come in through Dependencies, so they can
 * be replaced.
 */
#include "session/ClaudeDesktopAccess.h"

#include "platform/AccessibilityTrust.h"
#include "platform/KeyboardEvents.h"
#include "platform/Log.h"
#include "platform/Workspace.h"

#include <QThread>

namespace {

/// Long enough for the window manager to hand the activated app the keyboard.
constexpr std::chrono::milliseconds kActivationSettle{150};

}  // namespace

bool isClaudeDesktopApp(const RunningApplication& application)
{
    // The shown name must equal "claude", while the executable's name need only contain it; case
    // is ignored in both.
    return application.localizedName.value_or(QString()).toLower() == QLatin1String("claude") ||
           application.executableName().value_or(QString()).toLower().contains(QLatin1String("claude"));
}

ClaudeDesktopAccess::Dependencies ClaudeDesktopAccess::Dependencies::system(std::shared_ptr<Workspace> workspace)
{
    return {.trust = AccessibilityTrust::system(),
            .workspace = std::move(workspace),
            .keyboard = KeyboardEvents::system(),
            .pause = [](std::chrono::milliseconds duration) { QThread::msleep(quint64(duration.count())); },
            .realtimeLog = [](const QString& line) { Log::realtime(line); }};
}

bool ClaudeDesktopAccess::answer(const QString& sessionId, const QString& decision, const QString& tool,
                                 const QString& description) const
{
    // Returns without logging a failure, since another route may still take this decision.
    if (tool != QLatin1String(kAccessTool))
        return false;
    if (!m_deps.trust->isProcessTrusted())
        return fail(sessionId, "noAccessibility");
    const QList<RunningApplication> applications = m_deps.workspace->runningApplications();
    // The first match wins when several running applications qualify.
    const auto app = std::find_if(applications.begin(), applications.end(), isClaudeDesktopApp);
    if (app == applications.end())
        return fail(sessionId, "noClaudeApp");
    (void)m_deps.keyboard->activate(app->processIdentifier);
    // Without this wait the key could arrive before the app has the keyboard.
    m_deps.pause(kActivationSettle);
    // The app's own shortcut to accept is Control-Return here, where other systems use Command.
    const KeyboardEvents::Key key =
        decision == QLatin1String("allow") ? KeyboardEvents::Key::controlReturn : KeyboardEvents::Key::escape;
    // Exactly "allow" accepts; any other decision, even "Allow", has chosen Escape.
    if (!m_deps.keyboard->post({key, {}}, app->processIdentifier))
        return fail(sessionId, "eventCreateFailed");
    m_deps.realtimeLog(QStringLiteral("claude desktop access permission sent sid=") + sessionId +
                       QStringLiteral(" decision=") + decision + QStringLiteral(" app=") +
                       app->localizedName.value_or(QStringLiteral("Claude")) + QStringLiteral(" desc=") +
                       description.left(80));
    // True means the key was posted, not that the app acted on it.
    return true;
}

bool ClaudeDesktopAccess::fail(const QString& sessionId, const char* reason) const
{
    m_deps.realtimeLog(QStringLiteral("claude desktop access permission failed sid=") + sessionId +
                       QStringLiteral(" reason=") + QLatin1String(reason));
    return false;
}
