#pragma once

#include <QJsonObject>
#include <QString>

class PendingPermissionCards;
class SessionStore;

/// Which session a hook's payload names, as the model keys it, and whether that hook comes from
/// Codex: read off the published list and the cards on show, so that the hooks, the cards and
/// the turns file a session under one id. Main thread only.
class HookSessionIds {
public:
    HookSessionIds(const SessionStore& store, const PendingPermissionCards& cards);

    /// The id the model keys the hook's session by; empty when the payload names none.
    [[nodiscard]] QString resolve(const QJsonObject& payload) const;
    /// The payload, the session's record or one of its cards says Codex.
    [[nodiscard]] bool isCodex(const QString& sessionId, const QJsonObject& payload) const;
    /// A Codex session listed, or shown on a card, under this compact id, which it then keeps.
    [[nodiscard]] bool isKnownCodexSession(const QString& compactId) const;

private:
    const SessionStore& m_store;
    const PendingPermissionCards& m_cards;
};
