#include "app/SessionTerminalQueries.h"

#include "backend/SupabaseUploader.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/ProcessTable.h"
#include "session/IslandViewModel.h"
#include "session/SessionTerminalLookup.h"
#include "session/TerminalBindings.h"
#include "terminal/TerminalInputInjector.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

namespace {

constexpr double screenMaxAgeSeconds = 3.0;

bool isMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

SessionTerminalLookup::ModelView viewOf(IslandViewModel& model)
{
    SessionTerminalLookup::ModelView view{{}, model.pendingQuestions(), model.pendingPermissions(), model.conversations(),
                                          model.clock()->now()};
    const auto bindings = model.terminalSessionsSnapshot();
    for (auto it = bindings.cbegin(); it != bindings.cend(); ++it)
        if (TerminalBindings::isCurrent(*it, view.now))
            view.terminals.insert(it.key(), *it);
    return view;
}

/// The model is read on the main thread only: a caller elsewhere waits for a copy from there.
std::optional<SessionTerminalLookup> lookupFor(const QPointer<IslandViewModel>& model)
{
    std::optional<SessionTerminalLookup::ModelView> view;
    const auto copy = [&] {
        if (model)
            view = viewOf(*model);
    };
    if (isMainThread())
        copy();
    else if (model)
        QMetaObject::invokeMethod(model.data(), copy, Qt::BlockingQueuedConnection);
    if (!view)
        return std::nullopt;
    SessionTerminalLookup::Probes probes{
        [](const AgentTerminals::SessionLookup& lookup) { return AgentTerminals::findTTYDirect(*ProcessTable::system(), lookup); },
        [] { return AgentTerminals::runningAgentTerminals(*ProcessTable::system(), false); },
        [](const QString& tty) -> std::optional<QString> {
            const auto screen = TerminalInputInjector::shared().captureVisibleScreen(tty, screenMaxAgeSeconds);
            return screen ? std::optional(screen->text) : std::nullopt;
        },
        isMainThread,
        [](const QString& line) { Log::console(lcApp, line); }};
    return SessionTerminalLookup(std::move(*view), std::move(probes));
}

}  // namespace

void bindSessionTerminalQueries(SupabaseUploader& uploader, IslandViewModel& model)
{
    const QPointer<IslandViewModel> weak(&model);
    uploader.onFindTTYForRemotePrompt = [weak](const QString& sessionId, const std::optional<QString>& folder,
                                               const std::optional<QString>& agent) -> std::optional<QString> {
        const auto lookup = lookupFor(weak);
        return lookup ? lookup->findTTYForRemotePrompt(sessionId, folder, agent) : std::nullopt;
    };
    uploader.onFindTTYForSession = [weak](const QString& sessionId) -> std::optional<QString> {
        const auto lookup = lookupFor(weak);
        return lookup ? lookup->findTTYForSession(sessionId) : std::nullopt;
    };
    uploader.onFindTTYForPendingQuestion = [weak](const QString& sessionId, const std::optional<QString>& folder,
                                                  const std::optional<QString>& agent) -> std::optional<QString> {
        const auto lookup = lookupFor(weak);
        return lookup ? lookup->findTTYForPendingQuestion(sessionId, folder, agent) : std::nullopt;
    };
}
