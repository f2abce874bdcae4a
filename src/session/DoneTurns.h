#pragma once

#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationTurn.h"

#include <QList>
#include <QString>

#include <optional>

/// A finished turn's identity, so one turn never raises two done cards: the agent with the
/// prompt's time and text, or with the turn's texts when the prompt time is unknown. None for a
/// turn that has neither an answer nor a tool line.
[[nodiscard]] std::optional<QString> makeDoneTurnFingerprint(const ConversationReader::ConversationInfo& conversation);

/// A finished turn whose transcript is read again until its answer is there.
struct DoneVerificationRequest {
    ConversationReader::ConversationInfo conversation{};  ///< as it was reported
    QString expectedAssistantText{};  ///< the answer the report already had; not taken for a fresh one
    int retriesLeft = 12;

    bool operator==(const DoneVerificationRequest&) const = default;
};

/// What one reread of a finished turn's transcript found.
struct DoneTurnRereadResult {
    std::optional<QString> userText{};
    std::optional<QString> assistantText{};
    bool verified = false;  ///< a Claude-family turn: the reported turn, complete and not older than its prompt
    bool cancelledOrNewUserMessage = false;

    bool operator==(const DoneTurnRereadResult&) const = default;
};

/// The turn starts no more than 2 s before the conversation's last prompt (true when either time is unknown).
[[nodiscard]] bool turnTimeMatchesConversation(const ConversationReader::ConversationTurnData& turn,
                                               const ConversationReader::ConversationInfo& conversation);
/// A Claude reread must have verified the turn; other agents need an answer other than the reported one.
[[nodiscard]] bool hasFreshAssistantReply(ConversationReader::AgentType agent, const DoneTurnRereadResult& result,
                                          const QString& expectedAssistantText);
/// The newest of a Claude-family transcript's latest turns held against the reported turn.
[[nodiscard]] DoneTurnRereadResult matchLatestClaudeTurn(const QList<ConversationReader::ConversationTurnData>& turns,
                                                         const ConversationReader::ConversationInfo& conversation);
/// Reads the turn's transcript once. Blocking: off the main thread only.
[[nodiscard]] DoneTurnRereadResult rereadDoneTurn(const DoneVerificationRequest& request);
/// A user prompt has arrived after the reported turn. Blocking: off the main thread only.
[[nodiscard]] bool hasNewUserMessageSince(const ConversationReader::ConversationInfo& conversation);
