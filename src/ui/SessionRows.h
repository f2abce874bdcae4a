#pragma once

#include "transcripts/ConversationInfo.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <utility>

class IslandFeed;
class KeyedListModel;
class SessionListRules;

/// The rows the island's lists and the project window draw for one session, as plain maps the
/// QML binds to. Built per pass from the pass's rules; nothing here writes the model.
namespace SessionRows {

using ConversationInfo = ConversationReader::ConversationInfo;

/// The compact list's row or the expanded panel's larger one; they differ in a few rules.
enum class Form { compact, expanded };

/// The session's question or permission cards, as the island's card views draw them.
using CardSource = std::function<QList<QVariantMap>(const ConversationInfo&, bool questions)>;

/// Calls `update` whenever something the lists show changes in the model, while `receiver` lives.
void followListInputs(IslandFeed& feed, QObject* receiver, const std::function<void()>& update);

/// When a list is rebuilt after its inputs change: once per turn of the event loop while it is
/// on show (before the next frame), else once it is shown again or its rows are read. A hook event
/// changes the model several times, and its passing states (a request settled before its session
/// is) need no rows of their own; the island shows one list at a time.
class RebuildGate {
public:
    /// `rebuild` brings the rows and figures up to date; `announce` tells the views they changed.
    RebuildGate(QObject& owner, std::function<bool()> onShow, std::function<void()> rebuild,
                std::function<void()> announce)
        : m_owner(owner), m_onShow(std::move(onShow)), m_rebuild(std::move(rebuild)), m_announce(std::move(announce))
    {
    }

    void inputsChanged()
    {
        m_behind = true;
        if (m_onShow() && !std::exchange(m_scheduled, true))
            QMetaObject::invokeMethod(
                &m_owner,
                [this] {
                    m_scheduled = false;
                    if (m_behind) {
                        m_rebuild();
                        m_announce();
                    }
                },
                Qt::QueuedConnection);
    }
    /// Before the list's rows or figures are read. The reader may be a view's binding, which must
    /// not hear of a change while it is being evaluated: the change is told on the next turn of
    /// the event loop.
    void catchUp() const
    {
        if (!m_behind)
            return;
        m_rebuild();
        QMetaObject::invokeMethod(&m_owner, m_announce, Qt::QueuedConnection);
    }
    /// `built`, one of the list's rows or figures, brought up to date.
    template <typename Value>
    [[nodiscard]] const Value& current(const Value& built) const
    {
        catchUp();
        return built;
    }
    /// Called by the list's rebuild.
    void rebuilt() { m_behind = false; }

private:
    QObject& m_owner;
    std::function<bool()> m_onShow;
    std::function<void()> m_rebuild;
    std::function<void()> m_announce;
    bool m_behind = false;
    bool m_scheduled = false;
};

/// "<style>/<mood>" for the character image provider.
[[nodiscard]] QString character(const SessionListRules& rules, const QString& mood);

/// The island row: agent line, branch line, status area, tokens, sub-agents and (expanded)
/// activity line. Its "cards" entry is set by the caller.
[[nodiscard]] QVariantMap islandRow(const SessionListRules& rules, const ConversationInfo& c, Form form);
/// Which cards the row's status area holds: "question", "permission" or none.
[[nodiscard]] QString cardKind(const SessionListRules& rules, const ConversationInfo& c, Form form);

/// The context, output, model and effort pieces under a row; empty when there is nothing to show.
[[nodiscard]] QVariantMap tokenUsageLine(const ConversationInfo& c);
/// The sub-agent lists: header counts, at most six rows, and the "+N more" line.
[[nodiscard]] QVariantMap codexSubagentList(const SessionListRules& rules, const QList<ConversationInfo>& children);
[[nodiscard]] QVariantMap claudeSubagentList(const SessionListRules& rules,
                                             const QList<ConversationReader::SubAgentInfo>& agents);
/// "now", "<1m", "5m", "2h 5m" from start to finish (or now while running).
[[nodiscard]] QString subagentElapsedText(const QDateTime& createdAt, const std::optional<QDateTime>& finishedAt,
                                          const QDateTime& now);

/// The project window's row; `allProjects` adds the project name.
[[nodiscard]] QVariantMap windowRow(const SessionListRules& rules, const ConversationInfo& c, bool allProjects);
/// "12.3k ctx · 4.0k out · Sonnet"; empty without tokens and model.
[[nodiscard]] QString windowMetricsLine(const ConversationInfo& c);

}  // namespace SessionRows

/// One keyed card list per session row, so a row's cards (and the text typed into them) live
/// across refreshes while the row map itself stays unchanged.
class SessionCardModels {
public:
    explicit SessionCardModels(QObject* owner) : m_owner(owner) {}
    /// The session's list, brought to `cards`.
    QObject* update(const QString& sessionId, const QList<QVariantMap>& cards);
    /// Drops the lists of sessions no longer shown.
    void keepOnly(const QSet<QString>& sessionIds);

private:
    QObject* m_owner;
    QHash<QString, KeyedListModel*> m_models;
};
