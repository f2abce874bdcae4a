#pragma once

#include "backend/UploaderTypes.h"

#include <QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class FunctionsClient;
class PreferencesSync;
class SessionRowMirror;

/// The "done" pushes of finished turns: which commits earn one (the sessions whose finished row
/// came without an answer owe theirs until one comes; each turn is announced once) and the
/// pushes themselves. Main thread only: rows are committed and pushes sent from the session
/// passes there.
class DonePushNotifier {
public:
    /// All must outlive this object: a push reads the muted projects, the character style and
    /// the committed row when it goes out.
    DonePushNotifier(FunctionsClient& functions, const PreferencesSync& preferences, const SessionRowMirror& rows,
                     const Clock& clock);

    /// Decides the push of a committed row, given the row committed before it: true when it
    /// finishes a turn not announced yet.
    [[nodiscard]] bool decide(const SessionRow& row, const std::optional<SessionRow>& previous);
    /// The pushes the commits decided, all at once, except muted projects'.
    QCoro::Task<> pushDecided(QList<SessionUploadCommit> commits);
    /// One push, half a second after the decision, unless the row is no longer current.
    QCoro::Task<> push(QString sessionId, SessionRow row);
    /// Names one finished turn: state, agent, turn key and last user message, joined by U+001F.
    [[nodiscard]] static QString signature(const SessionRow& row);

    /// The sessions with a push owed or decided.
    [[nodiscard]] QSet<QString> sessionIds() const;
    void forget(const QString& sessionId);
    /// Another account: the turns announced so far are not its own.
    void forgetDecided();

private:
    [[nodiscard]] bool decideCompleted(const SessionRow& row, bool justCompleted);
    /// The row is still the session's committed one and its push the one decided last.
    [[nodiscard]] bool isCurrent(const QString& sessionId, const SessionRow& row) const;

    FunctionsClient& m_functions;
    const PreferencesSync& m_preferences;
    const SessionRowMirror& m_rows;
    const Clock& m_clock;
    QHash<QString, QString> m_decidedSignatures;
    QSet<QString> m_owed;
    /// Lent out weakly: a wait that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
