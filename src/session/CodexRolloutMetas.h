#pragma once

#include "transcripts/ConversationInfo.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QHash>
#include <QString>

#include <optional>

/// The Codex rollouts' metadata as the last gathering pass read it, with the parent links read
/// from rollouts since, so that what a session was started by holds between passes. Main thread only.
class CodexRolloutMetas {
public:
    /// The metadata a gathering pass read, in place of the last pass's.
    void take(const QHash<QString, ConversationReader::CodexSessionMeta>& metas) { m_metas = metas; }
    [[nodiscard]] ConversationReader::CodexSessionMeta meta(const QString& sessionFile) const
    {
        return m_metas.value(sessionFile);
    }
    /// A parent link read from a rollout since the last gathering pass.
    void noteParent(const QString& sessionFile, const QString& parentId);
    /// The parent a Codex session's record or rollout names; nothing is inferred.
    [[nodiscard]] std::optional<QString> parentOf(const ConversationReader::ConversationInfo& conversation) const;

private:
    QHash<QString, ConversationReader::CodexSessionMeta> m_metas;
};
