/*
 * Pins the raw texts of agents and statuses, the JSON shape of a status update, and the log-line
 * patterns that mark an agent as blocked or done. The JSON tests start from one good value and
 * change copies of it, so a failing check points at a single key. The pattern cases form a table
 * that one parameterised body runs against both pattern lists.
 */
#include "shared/Agent.h"

#include <gtest/gtest.h>

TEST(AgentTest, RawValuesAreExactAndInDeclarationOrder)
{
    QStringList agents;
    for (Agent a : Agents::allCases)
        agents << Agents::rawValue(a);
    // Joining the texts checks spelling, order and number of cases in one comparison. A case added
    // to allCases, or moved within it, needs the same change in this literal.
    EXPECT_EQ(agents.join(QLatin1Char(',')), QStringLiteral("claude,aider,codex,gemini,opencode,copilot,kiro,droid"));
    QStringList statuses;
    for (AgentStatus s : AgentStatuses::allCases)
        statuses << AgentStatuses::rawValue(s);
    EXPECT_EQ(statuses.join(QLatin1Char(',')), QStringLiteral("RUNNING,BLOCKED,PERMISSION,COMPACTING,DONE,IDLE"));

    EXPECT_EQ(Agents::fromRawValue(QStringLiteral("claude")), Agent::claude);
    // Lookup is case-sensitive, and an unknown spelling gives an empty result instead of a default
    // case.
    EXPECT_FALSE(Agents::fromRawValue(QStringLiteral("Claude")));
    EXPECT_FALSE(Agents::fromRawValue(QStringLiteral("CLAUDE")));
    EXPECT_EQ(AgentStatuses::fromRawValue(QStringLiteral("RUNNING")), AgentStatus::running);
    EXPECT_FALSE(AgentStatuses::fromRawValue(QStringLiteral("running")));
}

TEST(AgentTest, StatusUpdateRoundTripsWithOnlyItsPresentKeys)
{
    // The trailing 123 ms matter: if the JSON kept whole seconds only, the value read back would
    // no longer equal the one written.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'765'000'000'123, Qt::UTC);
    const StatusUpdate bare{Agent::codex, QStringLiteral("s1"), AgentStatus::blocked, std::nullopt, std::nullopt, when};
    const QJsonObject json = bare.toJson();
    // QJsonObject::keys() returns the keys sorted, so this list is alphabetical whatever order
    // toJson() inserts them in. The two unset optionals must leave no key at all, not even one
    // holding null.
    EXPECT_EQ(json.keys(), (QStringList{QStringLiteral("agentName"), QStringLiteral("sessionId"), QStringLiteral("status"),
                                        QStringLiteral("updatedAt")}));
    EXPECT_EQ(json.value(QStringLiteral("agentName")).toString(), QStringLiteral("codex"));
    EXPECT_EQ(json.value(QStringLiteral("status")).toString(), QStringLiteral("BLOCKED"));
    EXPECT_EQ(StatusUpdate::fromJson(json), bare);

    // With both optionals set, the round trip also covers the keys that the bare value leaves out.
    StatusUpdate full = bare;
    full.details = QStringLiteral("error: boom");
    full.characterStyle = CharacterStyle::ghost;
    EXPECT_EQ(full.toJson().value(QStringLiteral("characterStyle")).toString(), QStringLiteral("ghost"));
    EXPECT_EQ(StatusUpdate::fromJson(full.toJson()), full);

    StatusUpdate later = bare;
    // One millisecond is enough to make two updates unequal. This gives the round-trip checks
    // their worth, since an equality that ignored updatedAt would hide a lost timestamp.
    later.updatedAt = when.addMSecs(1);
    EXPECT_NE(later, bare);
}

TEST(AgentTest, CorruptedStatusUpdatesAreRejected)
{
    const QJsonObject good = StatusUpdate{Agent::claude, QStringLiteral("s"), AgentStatus::done, std::nullopt,
                                          std::nullopt, QDateTime::currentDateTimeUtc()}
                                 .toJson();
    // Each pair breaks one key of the good object through a missing value, a wrong type, wrong
    // letter case or an unreadable date. The optional details and characterStyle may be absent,
    // but a malformed value in them still rejects the whole update.
    const std::vector<std::pair<QString, QJsonValue>> corruptions = {
        {QStringLiteral("agentName"), QJsonValue()},          {QStringLiteral("agentName"), QStringLiteral("Claude")},
        {QStringLiteral("sessionId"), 5},                      {QStringLiteral("status"), QStringLiteral("done")},
        {QStringLiteral("updatedAt"), QStringLiteral("soon")}, {QStringLiteral("details"), 3},
        {QStringLiteral("characterStyle"), QStringLiteral("Ghost")},
    };
    for (const auto& [key, value] : corruptions) {
        SCOPED_TRACE(key.toStdString());
        QJsonObject bad = good;
        // A null in the table means "remove this key", so the agentName row with QJsonValue()
        // tests a missing key and not a key holding null.
        if (value.isNull())
            bad.remove(key);
        else
            bad.insert(key, value);
        EXPECT_FALSE(StatusUpdate::fromJson(bad));
    }
    QJsonObject tolerated = good;
    // Null in the optional details key counts as absent, and unknown keys are ignored, so a sender
    // may add fields without its updates being refused.
    tolerated.insert(QStringLiteral("details"), QJsonValue::Null);
    tolerated.insert(QStringLiteral("extra"), 1);
    EXPECT_TRUE(StatusUpdate::fromJson(tolerated));
}

// The two verdicts are independent: a line may match neither list, as "undone" does.
struct PatternCase {
    const char* line;
    bool blocked;
    bool done;
};

// GoogleTest finds this overload through the type's namespace and prints the log line in failure
// messages; otherwise it would dump the bytes of the struct.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class AgentPatternsTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(AgentPatternsTest, ClassifiesLogLines)
{
    // Static, so the expressions are compiled for the first case and reused for the later ones.
    static const auto blocked = AgentPatterns::compile(AgentPatterns::blockedPatterns());
    static const auto done = AgentPatterns::compile(AgentPatterns::donePatterns());
    const QString line = QString::fromUtf8(GetParam().line);
    EXPECT_EQ(AgentPatterns::matchesAny(blocked, line), GetParam().blocked);
    EXPECT_EQ(AgentPatterns::matchesAny(done, line), GetParam().done);
}

// The near misses fix the edges of the patterns. Between "rate" and "limited" one hyphen,
// underscore or space may stand, or nothing, but not two hyphens. Letter case is ignored, and
// words must be whole: "all done" counts as done, "undone" and "doneness" do not.
INSTANTIATE_TEST_SUITE_P(Lines, AgentPatternsTest,
                         ::testing::Values(PatternCase{"Rate-Limited by the API", true, false},
                                           PatternCase{"rate_limited", true, false},
                                           PatternCase{"rate limited", true, false},
                                           PatternCase{"RateLimited", true, false},
                                           PatternCase{"ratelimited", true, false},
                                           PatternCase{"rate--limited", false, false},
                                           PatternCase{"Error: file missing", true, false},
                                           PatternCase{"fatal Error: file missing", true, false},
                                           PatternCase{"xerror: file missing", false, false},
                                           PatternCase{"something error:", false, false},
                                           PatternCase{"Waiting for user input", true, false},
                                           PatternCase{"waiting for inputs", false, false},
                                           PatternCase{"Permission denied (publickey)", true, false},
                                           PatternCase{"APPROVAL REQUIRED", true, false},
                                           PatternCase{"Done.", false, true},
                                           PatternCase{"all done", false, true},
                                           PatternCase{"undone", false, false},
                                           PatternCase{"doneness", false, false},
                                           PatternCase{"Task finished in 3s", false, true},
                                           PatternCase{"build completed successfully", false, true}));

TEST(AgentPatternsTest, PatternsThatFailToCompileAreSkipped)
{
    // The unclosed group is an invalid expression and is dropped, which leaves one of the two. The
    // upper-case "OK" then matches the lower-case pattern, so the survivor still works and ignores
    // case.
    const auto expressions = AgentPatterns::compile({QStringLiteral("(unclosed"), QStringLiteral("\\bok\\b")});
    ASSERT_EQ(expressions.size(), 1);
    EXPECT_TRUE(AgentPatterns::matchesAny(expressions, QStringLiteral("OK then")));
}
