#pragma once

#include "transcripts/ConversationInfo.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

struct ProcessSnapshot;

/// What a Claude transcript's tail says, read off the main thread for the merge.
struct ClaudeTailFacts {
    bool endsInterrupted = false;
    bool stopConfirmed = false;
    bool thinking = false;
    bool openByProcess = false;

    bool operator==(const ClaudeTailFacts&) const = default;
};

/// Everything one refresh merge reads from the disk and the process table, gathered off the
/// main thread so that the merge itself is a function of this and the model.
struct RefreshSnapshot {
    /// The sessions as the reader returned them, order kept.
    QList<ConversationReader::ConversationInfo> conversations{};
    /// Taken only while a Codex session waits on a permission.
    std::shared_ptr<const ProcessSnapshot> processes{};
    /// Codex rollouts that a Codex process holds open, changed within the hour.
    QSet<QString> openCodexTranscripts{};
    /// By transcript path, for the Claude sessions read and published.
    QHash<QString, ClaudeTailFacts> claudeTails{};
    /// By rollout path, for the Codex sessions read and published.
    QHash<QString, ConversationReader::CodexSessionMeta> codexMetas{};
    /// Modification date of the published sessions' files; absent for a missing file.
    QHash<QString, std::optional<QDateTime>> publishedFileDates{};
    /// Agents whose own program runs, or ran within the last 30 s.
    QSet<ConversationReader::AgentType> recentlyRunningAgents{};

    [[nodiscard]] bool isAgentRecentlyRunning(ConversationReader::AgentType agent) const
    {
        return recentlyRunningAgents.contains(agent);
    }
};

/// The command name of an agent's own program ("claude", "codex", "gemini", ...).
[[nodiscard]] QString agentProcessName(ConversationReader::AgentType agent);

/// The process facts of a gathering pass that main-thread decisions reuse until the next one.
struct LivenessFacts {
    QSet<ConversationReader::AgentType> recentlyRunningAgents{};
    /// Transcripts and rollouts that some process holds open.
    QSet<QString> openTranscripts{};

    [[nodiscard]] static LivenessFacts from(const RefreshSnapshot& snapshot);
    /// The transcript is held open by a process, or an agent of its kind ran.
    [[nodiscard]] bool isRecentlyActive(const QString& transcript, ConversationReader::AgentType agent) const;
};

/// The slow reads of a gathering pass; the standard ones read the agents' files and /proc.
struct RefreshProbes {
    std::function<ClaudeTailFacts(const ConversationReader::ConversationInfo&)> claudeTail;
    std::function<ConversationReader::CodexSessionMeta(const QString& path)> codexMeta;
    std::function<std::optional<QDateTime>(const QString& path)> fileDate;
    std::function<QSet<QString>(const QDateTime& now)> openCodexTranscripts;
    std::function<bool(const QString& agentName)> agentRecentlyRunning;
    std::function<std::shared_ptr<const ProcessSnapshot>()> processes;

    [[nodiscard]] static RefreshProbes standard();
};

/// The gathering half of a refresh pass, off the main thread: `fresh` as read, with the facts
/// the merge needs of it and of the `published` sessions (a copy taken on the main thread).
[[nodiscard]] RefreshSnapshot gatherRefreshSnapshot(QList<ConversationReader::ConversationInfo> fresh,
                                                    const QList<ConversationReader::ConversationInfo>& published,
                                                    const RefreshProbes& probes, const QDateTime& now);

/// Whether a Codex session of the list waits on a permission with a description.
[[nodiscard]] bool hasPendingCodexPermission(const QList<ConversationReader::ConversationInfo>& conversations);
