#pragma once

#include "transcripts/ConversationInfo.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

/// Which listed sessions are sub-agents of which, as the last refresh merge linked them: the
/// sub-agent records of each parent and the ids of Codex sub-agent sessions. Main thread only.
class SubagentIndex {
public:
    using ByParent = QHash<QString, QList<ConversationReader::ConversationInfo>>;

    [[nodiscard]] const ByParent& byParent() const { return m_byParent; }
    [[nodiscard]] const QSet<QString>& codexSubagentIds() const { return m_codexSubagentIds; }
    /// Replaces every link, as a merge pass does.
    void set(ByParent byParent, QSet<QString> codexSubagentIds)
    {
        m_byParent = std::move(byParent);
        m_codexSubagentIds = std::move(codexSubagentIds);
    }

private:
    ByParent m_byParent;
    QSet<QString> m_codexSubagentIds;
};
