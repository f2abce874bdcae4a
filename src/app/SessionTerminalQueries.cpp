/*
 * Finds the terminal of a session from a copy of the model instead of the model itself. Signals
 * from the store, the permission board and the bindings each replace the whole copy; a query
 * builds a view from it, adds probes for processes and screens, and lets a SessionTerminalLookup
 * decide. The copy is shared by the queries and the signal connections, guarded by a mutex, and
 * emptied for good once one of the three owners is destroyed. Screen captures and pane questions
 * go straight to the injector and do not depend on the copy.
 */
#include "app/SessionTerminalQueries.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/ProcessTable.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/QuestionCards.h"
#include "session/SessionStore.h"
#include "session/SessionTerminalLookup.h"
#include "session/TerminalBindings.h"
#include "terminal/SupersetPanes.h"
#include "terminal/TerminalInputInjector.h"
#include "terminal/TerminalScreenReader.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <mutex>

namespace {

// The oldest screen capture a lookup accepts; `captureVisibleScreen` below passes 0 instead.
constexpr double screenMaxAgeSeconds = 3.0;

// Handed to the lookup as a probe, so that it can tell which thread it runs on. The application
// object must exist by then.
bool isMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace

/// What the lookups read of the model, copied on the main thread each time it changes, so that
/// a lookup on another thread takes the latest copy and never waits for the main thread.
class SessionTerminalQueries::ModelCopy {
public:
    ModelCopy(std::shared_ptr<Clock> clock, TerminalInputInjector& injector)
        : m_clock(std::move(clock)), m_injector(injector)
    {
    }

    /// Main thread only, like `forget`.
    void take(const SessionStore& store, const PermissionBoard& board, const TerminalBindings& bindings)
    {
        // The connections hold plain references to all three owners, so after one is destroyed a
        // signal from another must not get as far as reading them.
        if (m_ownersGone)
            return;
        // Built before the lock is taken, so a reader waits for the move below at most and not for
        // the reading of the model.
        Copy copy{bindings.snapshot(), board.questions().rows(), board.cards().rows(), store.published()};
        std::lock_guard lock(m_mutex);
        m_copy = std::move(copy);
    }
    /// One owner is gone; the others are not read again.
    void forget()
    {
        // Emptying the copy is not enough, since a later `take` would fill it again. The flag
        // needs no lock: `take` and `forget` share the main thread, and readers look at `m_copy`
        // alone.
        m_ownersGone = true;
        std::lock_guard lock(m_mutex);
        m_copy.reset();
    }

    /// A lookup over the latest copy, with the machine's probes; none once the model is gone.
    [[nodiscard]] std::optional<SessionTerminalLookup> lookup() const;

    /// The bindings are judged current at the time of the asking.
    [[nodiscard]] std::optional<SessionTerminalLookup::ModelView> view() const
    {
        std::unique_lock lock(m_mutex);
        if (!m_copy)
            return std::nullopt;
        // Qt containers share their data until written, so this copy is cheap, and a `take` that
        // replaces `m_copy` after the unlock does not change it.
        const Copy copy = *m_copy;
        lock.unlock();
        // The time is read once and kept in the view, so all bindings are judged against the same
        // moment that the lookup is given. Only the bindings are filtered; the three lists pass
        // through as copied.
        SessionTerminalLookup::ModelView view{{}, copy.questions, copy.permissions, copy.conversations, m_clock->now()};
        for (auto it = copy.bindings.cbegin(); it != copy.bindings.cend(); ++it)
            if (TerminalBindings::isCurrent(*it, view.now))
                view.terminals.insert(it.key(), *it);
        return view;
    }

private:
    // Replaced as a whole, so a reader does not pair the bindings of one moment with the
    // conversations of another.
    struct Copy {
        QHash<QString, TerminalSessionInfo> bindings;
        QList<PermissionInfo> questions;
        QList<PermissionInfo> permissions;
        QList<ConversationReader::ConversationInfo> conversations;
    };
    const std::shared_ptr<Clock> m_clock;
    TerminalInputInjector& m_injector;
    mutable std::mutex m_mutex;
    // Guarded by `m_mutex`; empty before the first `take` and after `forget`.
    std::optional<Copy> m_copy;
    bool m_ownersGone = false;
};

std::optional<SessionTerminalLookup> SessionTerminalQueries::ModelCopy::lookup() const
{
    std::optional<SessionTerminalLookup::ModelView> view = this->view();
    if (!view)
        return std::nullopt;
    SessionTerminalLookup::Probes probes{
        [](const AgentTerminals::SessionLookup& lookup) { return AgentTerminals::findTTYDirect(*ProcessTable::system(), lookup); },
        [] { return AgentTerminals::runningAgentTerminals(*ProcessTable::system(), false); },
        [&screen = m_injector.screen()](const QString& tty) -> std::optional<QString> {
            const auto snapshot = screen.captureVisibleScreen(tty, screenMaxAgeSeconds);
            return snapshot ? std::optional(snapshot->text) : std::nullopt;
        },
        isMainThread,
        [](const QString& line) { Log::console(lcApp, line); }};
    return SessionTerminalLookup(std::move(*view), std::move(probes));
}

SessionTerminalQueries::SessionTerminalQueries(const SessionStore& store, const PermissionBoard& board,
                                               const TerminalBindings& bindings, std::shared_ptr<Clock> clock,
                                               TerminalInputInjector& injector)
    : m_injector(injector), m_copy(std::make_shared<ModelCopy>(std::move(clock), injector))
{
    // Captures the shared copy and not `this`, so a signal that comes after these queries are
    // destroyed still has a valid target.
    const auto retake = [copy = m_copy, &store, &board, &bindings] { copy->take(store, board, bindings); };
    QObject::connect(&store, &SessionStore::publishedChanged, &store, retake);
    QObject::connect(&board, &PermissionBoard::pendingPermissionsChanged, &board, retake);
    QObject::connect(&board, &PermissionBoard::pendingQuestionsChanged, &board, retake);
    QObject::connect(&bindings, &TerminalBindings::changed, &bindings, retake);
    // Whichever owner goes first stops the copying for all three, because `retake` reads all of
    // them whichever one signals.
    for (const QObject* owner : std::initializer_list<const QObject*>{&store, &board, &bindings})
        QObject::connect(owner, &QObject::destroyed, [copy = m_copy] { copy->forget(); });
    // No signal has come yet, so without this call the lookups would answer nothing until the
    // model first changes.
    retake();
}

SessionTerminalQueries::~SessionTerminalQueries() = default;

std::optional<QString> SessionTerminalQueries::findTTYForRemotePrompt(const QString& sessionId,
                                                                      const std::optional<QString>& folder,
                                                                      const std::optional<QString>& agent) const
{
    const auto lookup = m_copy->lookup();
    return lookup ? lookup->findTTYForRemotePrompt(sessionId, folder, agent) : std::nullopt;
}

std::optional<QString> SessionTerminalQueries::ttyForSession(const QString& sessionId, const QString& projectPath,
                                                             const QString& agentName)
{
    // The interface marks an unknown folder or agent with an empty string, while the lookup
    // expects nullopt for it.
    return findTTYForRemotePrompt(sessionId, projectPath.isEmpty() ? std::nullopt : std::optional(projectPath),
                                  agentName.isEmpty() ? std::nullopt : std::optional(agentName));
}

std::optional<QString> SessionTerminalQueries::captureVisibleScreen(const QString& tty)
{
    // An age limit of 0 asks for the screen as it is now, where a lookup accepts one up to 3
    // seconds old.
    const auto screen = m_injector.screen().captureVisibleScreen(tty, 0);
    return screen ? std::optional(screen->text) : std::nullopt;
}

std::optional<QString> SessionTerminalQueries::supersetTTYForPane(const QString& paneId)
{
    return m_injector.superset().ttyForSession(paneId);
}

std::optional<QString> SessionTerminalQueries::findTTYForSession(const QString& sessionId) const
{
    const auto lookup = m_copy->lookup();
    return lookup ? lookup->findTTYForSession(sessionId) : std::nullopt;
}

std::optional<QString> SessionTerminalQueries::findTTYForPendingQuestion(const QString& sessionId,
                                                                         const std::optional<QString>& folder,
                                                                         const std::optional<QString>& agent) const
{
    const auto lookup = m_copy->lookup();
    return lookup ? lookup->findTTYForPendingQuestion(sessionId, folder, agent) : std::nullopt;
}
