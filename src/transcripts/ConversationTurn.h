#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace ConversationReader {

// ── Conversation turns: one record per prompt (filled by every agent's turn parser) ───────

/// One user turn: the prompt, the answer in short, the tools, the tokens and the display blocks.
struct ConversationTurnData {
    struct SubAgent {
        QString name{};
        QString duration{};
        bool isRunning = false;

        bool operator==(const SubAgent&) const = default;
    };

    qint64 turnNumber = 0;
    std::optional<QDateTime> timestamp{};  ///< of the entry that set the prompt
    QString userMessage{};                 ///< at most 2000 characters; empty for a continuation
    std::optional<QString> assistantPreview{};  ///< at most 20000 characters; absent without text
    QStringList tools{};                   ///< one label per tool use, in order
    QList<SubAgent> subAgents{};
    qint64 ctxTokens = 0;  ///< context size at the turn's last assistant entry with usage
    qint64 outTokens = 0;
    bool isActive = false;  ///< only the newest turn, while the agent still works on it
    std::optional<QString> turnId{};
    QList<QJsonObject> blocks{};  ///< "user", "tool_result", "thinking", "text", "question", "tool_use"

    bool operator==(const ConversationTurnData&) const = default;
};

}  // namespace ConversationReader
