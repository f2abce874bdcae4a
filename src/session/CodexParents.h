#pragma once

#include "transcripts/ConversationInfo.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

/// Which session a Codex session was started by: named by the record or its rollout, else
/// inferred from a Claude session of the same folder that mentioned Codex (or any, for a named
/// sub-agent) around the time it started. Rollout metadata comes from one pass's reads.
class CodexParents {
public:
    /// The Claude sessions of one list by folder, read once for the many children asked about.
    /// Points into the list, which must stay unchanged while this is in use.
    class Candidates {
    public:
        explicit Candidates(const QList<ConversationReader::ConversationInfo>& list);

        struct Entry {
            const ConversationReader::ConversationInfo* record;
            qint64 promptMs;
            bool live;
        };

    private:
        friend class CodexParents;
        QHash<QString, QList<Entry>> m_byPath;
    };

    explicit CodexParents(const QHash<QString, ConversationReader::CodexSessionMeta>& metas) : m_metas(metas) {}

    /// The parent a Codex session's record or its rollout names, or none (always for other
    /// agents); nothing is inferred.
    [[nodiscard]] std::optional<QString> namedParentOf(const ConversationReader::ConversationInfo& conversation) const;
    /// The parent's session id: the one named, else inferred among `candidates`; or none.
    [[nodiscard]] std::optional<QString> parentOf(const ConversationReader::ConversationInfo& conversation,
                                                  const Candidates& candidates) const;
    /// Whether a child still belongs under the parent: live, or started since the parent's last prompt (2 s slack).
    [[nodiscard]] bool isChildOfParent(const ConversationReader::ConversationInfo& child,
                                       const ConversationReader::ConversationInfo& parent) const;

private:
    [[nodiscard]] ConversationReader::CodexSessionMeta metaOf(const QString& path) const;

    const QHash<QString, ConversationReader::CodexSessionMeta>& m_metas;
};
