/*
 * Checks how the parent of a Codex session is inferred from the Claude sessions around it. Each
 * row of one table offers a list of candidates for the same child and expects a session id, or
 * none. Folder, prompt time, state and a mention of Codex decide.
 */
#include "session/CodexParents.h"

#include "session/TranscriptNames.h"

#include <gtest/gtest.h>

namespace {

const QDateTime kStart = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);

// A positive `promptSecsBeforeChild` puts the prompt before the child's start, a negative one
// after it: -31 means 31 seconds late. The defaults make a candidate that qualifies, so a row
// fails only for what it changes.
ConversationInfo claude(const QString& id, const QString& path, qint64 promptSecsBeforeChild,
                        SessionState state = SessionState::completed)
{
    return {.projectPath = path, .lastUserMessage = QStringLiteral("Ask Codex to review it"), .sessionId = id,
            .lastModified = kStart, .state = state, .agentType = AgentType::claude,
            .lastUserMessageTime = kStart.addSecs(-promptSecsBeforeChild)};
}

ConversationInfo codexChild()
{
    // The trailing slash is deliberate: candidates lack it and one writes "src/./app", so paths
    // have to be compared in a cleaned form.
    return {.projectPath = QStringLiteral("/home/dev/src/app/"), .sessionFile = QStringLiteral("/rollouts/child.jsonl"),
            .sessionId = QStringLiteral("child"), .lastModified = kStart, .state = SessionState::active,
            .agentType = AgentType::codex, .lastUserMessageTime = kStart};
}

TEST(CodexParents, InfersTheParentFromClaudeSessionsOfTheSameFolder)
{
    // Empty, so the answer can come only from the candidates.
    const QHash<QString, ConversationReader::CodexSessionMeta> metas;
    const CodexParents parents(metas);
    // Same folder and a prompt five seconds old, so only the missing mention of Codex rules it
    // out.
    ConversationInfo silent = claude(QStringLiteral("silent"), QStringLiteral("/home/dev/src/app"), 5);
    silent.lastUserMessage = QStringLiteral("Fix the build");
    // State outranks time: an active session with a prompt 60 seconds old beats a completed one at
    // 5. The age limit lies between 60 and 901 seconds.
    const struct {
        const char* name;
        QList<ConversationInfo> candidates;
        std::optional<QString> parent;
    } cases[] = {
        {"newest prompt wins", {claude(QStringLiteral("older"), QStringLiteral("/home/dev/src/app"), 60), claude(QStringLiteral("newer"), QStringLiteral("/home/dev/src/./app"), 5)},
         QStringLiteral("newer")},
        {"live beats newer", {claude(QStringLiteral("newer"), QStringLiteral("/home/dev/src/app"), 5),
                              claude(QStringLiteral("live"), QStringLiteral("/home/dev/src/app"), 60, SessionState::active)}, QStringLiteral("live")},
        {"equal prompts keep list order", {claude(QStringLiteral("first"), QStringLiteral("/home/dev/src/app"), 5), claude(QStringLiteral("second"), QStringLiteral("/home/dev/src/app"), 5)},
         QStringLiteral("first")},
        {"other folder", {claude(QStringLiteral("other"), QStringLiteral("/home/dev/src/lib"), 5)}, std::nullopt},
        {"prompt too old", {claude(QStringLiteral("stale"), QStringLiteral("/home/dev/src/app"), 901)}, std::nullopt},
        {"prompt after start", {claude(QStringLiteral("late"), QStringLiteral("/home/dev/src/app"), -31)}, std::nullopt},
        {"Codex never mentioned", {silent}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parents.parentOf(codexChild(), CodexParents::Candidates(c.candidates)), c.parent) << c.name;
}

}  // namespace
