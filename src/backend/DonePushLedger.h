#pragma once

#include "backend/UploaderTypes.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <optional>

/// Which finished turns earn a "done" push: the sessions whose finished row came without an
/// answer yet (the push is owed until one comes) and the turn each session's last push was
/// decided for, so a turn is announced once. Main thread only: rows are committed and pushes
/// sent from the session passes there.
class DonePushLedger {
public:
    /// Decides the push of a committed row, given the row committed before it: true when it
    /// finishes a turn not announced yet.
    [[nodiscard]] bool decide(const SessionRow& row, const std::optional<SessionRow>& previous);
    /// Whether the session's last push was decided for the turn `signature` names.
    [[nodiscard]] bool isDecided(const QString& sessionId, const QString& signature) const;
    /// Names one finished turn: state, agent, turn key and last user message, joined by U+001F.
    [[nodiscard]] static QString signature(const SessionRow& row);

    /// The sessions with a push owed or decided.
    [[nodiscard]] QSet<QString> sessionIds() const;
    void forget(const QString& sessionId);
    /// Another account: the turns announced so far are not its own.
    void forgetDecided();

private:
    [[nodiscard]] bool decideCompleted(const SessionRow& row, bool justCompleted);

    QHash<QString, QString> m_decidedSignatures;
    QSet<QString> m_owed;
};
