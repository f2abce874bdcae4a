#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

class EventWatcher;
class PermissionBoard;
struct PermissionInfo;

/// Ties the island's permission cards to the blocking hooks that wait on the event socket for
/// their answers. A waiting request is taken up, then linked to the card the model made of it;
/// a decision goes to exactly that card's hooks. A hook whose card went away is let go at once,
/// so its agent asks the user itself instead of waiting for an answer nobody can give; a card
/// whose hooks all went away unanswered is taken away. Main thread only.
class PermissionHookLink final : public QObject {
public:
    PermissionHookLink(PermissionBoard& board, EventWatcher& watcher, QObject* parent = nullptr);

    /// Whether the app takes up a waiting hook's request: every permission request is, and is
    /// let go again by `settle` when no card stands for it.
    [[nodiscard]] static bool takesUp(const QString& event);
    /// After the model handled a hook event: links a waiting request to its card, or ends it.
    void settle(const QString& event, const QJsonObject& payload);
    /// A hook went away unanswered.
    void abandon(const QString& requestId);

    /// Hands the decision to every hook waiting for the card; false when none accepted it.
    bool deliver(const PermissionInfo& card, const QString& decision);
    [[nodiscard]] bool hasWaitingHook(const PermissionInfo& card) const;

private:
    void releaseOrphans();
    [[nodiscard]] const PermissionInfo* cardFor(const QString& event, const QJsonObject& payload) const;

    PermissionBoard& m_board;
    EventWatcher& m_watcher;
    /// Card key ("<session id>:<dedup key>") to the request ids of the hooks waiting for it.
    QHash<QString, QStringList> m_waits;
};
