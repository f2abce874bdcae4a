#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class Clock;
class PermissionBoard;
class SessionStore;
class TerminalBindings;

/// What the phone's bridge asks of the session model about a session's pending question or
/// permission prompt. Pure reads; main thread.
namespace SessionQueries {

/// The owners the queries read.
struct Sources {
    const SessionStore& store;
    const PermissionBoard& board;
    TerminalBindings& bindings;  // checking a binding drops one whose terminal is gone
    const Clock& clock;
};

/// The id, its compact form and its short form, without repeats or empty ones: the keys under
/// which hooks and the phone may know one session.
[[nodiscard]] QStringList sessionKeyCandidates(const QString& sessionId);

/// Whether the prompt of this tool and description still waits: a card or a session shown
/// waiting on it, and no decision on it sent in the last 10 s, unless its card came after
/// that decision (a new request of the same text).
[[nodiscard]] bool hasPendingPermissionPrompt(const Sources& owners, const QString& sessionId, const QString& tool,
                                              const std::optional<QString>& description);

/// The terminal's foreground group recorded for the pending prompt, else for the session.
[[nodiscard]] std::optional<int> findTerminalProcessGroupForPermission(const Sources& owners,
                                                                       const QString& sessionId, const QString& tool,
                                                                       const QString& description);

/// A question waits: listed, carded, or ended less than 3 s ago.
[[nodiscard]] bool isSessionQuestionPending(const Sources& owners, const QString& sessionId);

/// Whether the model holds the session in the backend row state `rowState`: "question" while a
/// question waits, "compacting" while its conversation compacts. Any other state: false.
[[nodiscard]] bool holdsSessionInRowState(const Sources& owners, const QString& sessionId,
                                          const QString& rowState);

/// The pending question as the phone shows it: kind, title, subtitle, options (the first
/// focused, a free-text one added when the question takes free text), time of the answer.
[[nodiscard]] std::optional<QVariantMap> resolvePendingQuestionTuiState(const Sources& owners,
                                                                        const QString& sessionId);

/// The text an answer from the phone stands for ("select:K", "select_many:K,L", "text:T");
/// none when it names no option of the pending question or the question takes no free text.
[[nodiscard]] std::optional<QString> resolveQuestionAnswerText(const Sources& owners, const QString& sessionId,
                                                               const QString& answer);

}  // namespace SessionQueries
