// The pure lookups around answering: picker options, Claude on a terminal, Codex approvals.
#include "terminal/ClaudeProcessCheck.h"
#include "terminal/CodexApprovalLookup.h"
#include "terminal/ModelSelection.h"
#include "terminal/TuiOptionMatching.h"

#include <QDir>
#include <QJsonArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace TuiOptionMatching;
using ConversationReader::CodexPermissionPending;

namespace {

// Builds one picker option. Both texts are read as UTF-8, which lets a test pass a Korean label,
// and a missing detail stays nullopt instead of becoming an empty string.
TuiOption detailedOption(const char* key, const char* label, std::optional<QString> detail = std::nullopt, bool focused = false)
{
    TuiOption o;
    o.key = QString::fromUtf8(key);
    o.label = QString::fromUtf8(label);
    o.detail = std::move(detail);
    o.focused = focused;
    return o;
}

// A parsed screen with only options and the effort word set; a test that needs a title adds it
// afterwards.
TuiState picker(QList<TuiOption> options, std::optional<QString> effort = std::nullopt)
{
    TuiState state;
    state.options = std::move(options);
    state.effort = std::move(effort);
    return state;
}

// ── Effort words and pickers ────────────────────────────────────────────────────────────────

TEST(TuiOptionMatching, EffortWordsAreNormalised)
{
    // Each pair is an input and the word expected for it. Case, outer spaces, hyphens and
    // underscores do not matter, so "Not_Supported" gives "notsupported". The joined form
    // "notsupported" is itself no accepted input and gives nullopt, just as the unknown "huge"
    // does.
    const QList<std::pair<std::optional<QString>, std::optional<QString>>> cases{
        {QStringLiteral("extra-high"), QStringLiteral("xhigh")},   {QStringLiteral("Not_Supported"), QStringLiteral("notsupported")},
        {QStringLiteral("default"), QStringLiteral("medium")},     {QStringLiteral(" MAX "), QStringLiteral("max")},
        {QStringLiteral("notsupported"), std::nullopt},            {QStringLiteral("huge"), std::nullopt},
        {std::nullopt, std::nullopt}};
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalizeReasoningEffort(input), expected) << input.value_or(QStringLiteral("<none>")).toStdString();
    // A text that names two efforts still yields one word, here medium, which comes first both in
    // the text and on the effort ladder.
    EXPECT_EQ(effortWordInText(QStringLiteral("Medium or high")), QStringLiteral("medium"));
}

TEST(TuiOptionMatching, ModelOptionsMatchExactlyThenByKeyThenLoosely)
{
    // The options differ in where the model name stands: the first has only a default label, the
    // second carries the version in its detail, and the third has a note in parentheses after the
    // name.
    const TuiState state = picker({detailedOption("1", "Default (recommended)"), detailedOption("2", "Opus", QStringLiteral("Opus 5.5")),
                                   detailedOption("3", "Sonnet 5.5 (1M context)")});
    // Lets each check below state only the model value and, where it matters, the model key; the
    // options stay the same throughout.
    const auto key = [&](std::optional<QString> value, std::optional<QString> modelKey = std::nullopt) {
        AgentModelSelectionPayload payload;
        payload.modelValue = std::move(value);
        payload.modelKey = std::move(modelKey);
        return modelPickerOptionKey(payload, state);
    };
    EXPECT_EQ(key(QStringLiteral("Sonnet 5.5")), QStringLiteral("3")) << "the parenthesised note is dropped";
    // Neither the case nor the hyphen prevents the match with option 2, whose detail reads "Opus
    // 5.5".
    EXPECT_EQ(key(QStringLiteral("opus-5.5")), QStringLiteral("2"));
    // "Sonnet" is not the whole label of option 3, but the model key given with it names that
    // option.
    EXPECT_EQ(key(QStringLiteral("Sonnet"), QStringLiteral("3")), QStringLiteral("3"));
    // The loose end of the search: the text is not the label "Default (recommended)", yet it still
    // leads to option 1.
    EXPECT_EQ(key(QStringLiteral("default model")), QStringLiteral("1"));
    EXPECT_EQ(key(QStringLiteral("haiku")), std::nullopt);
    EXPECT_EQ(key(std::nullopt), std::nullopt);

    TuiState keyless = state;
    // Only the copy loses the key. The detail still equals the wanted model, so the search ends at
    // this option with nothing to press.
    keyless.options[1].key.clear();
    EXPECT_EQ(modelPickerOptionKey({.modelValue = QStringLiteral("Opus 5.5")}, keyless), std::nullopt)
        << "an exact match without a key is not passed over for a later one";
}

TEST(TuiOptionMatching, EffortArrowsWalkTheLadder)
{
    // The ladder is low, medium, high, xhigh, max. From medium to max takes three steps up, each a
    // right arrow (ESC [ C); from xhigh to low takes three steps down, each a left arrow (ESC [
    // D).
    EXPECT_EQ(effortAdjustmentKeys(picker({}, QStringLiteral("Medium")), QStringLiteral("max")),
              QStringLiteral("\x1b[C\x1b[C\x1b[C"));
    EXPECT_EQ(effortAdjustmentKeys(picker({}, QStringLiteral("xhigh")), QStringLiteral("low")),
              QStringLiteral("\x1b[D\x1b[D\x1b[D"));
    // "Not supported" is no rung to start from, so the plan is an empty string and the screen
    // counts as one without an effort setting.
    EXPECT_EQ(effortAdjustmentKeys(picker({}, QStringLiteral("Not supported")), QStringLiteral("low")), QString());
    EXPECT_FALSE(tuiStateSupportsEffort(picker({}, QStringLiteral("Not supported"))));
    // Where the efforts are rows of their own, a row's key is wanted instead of arrows. "High
    // (slower)" matches high in spite of its note.
    EXPECT_EQ(effortPickerOptionKey(QStringLiteral("high"), picker({detailedOption("1", "Low"), detailedOption("2", "High (slower)")})),
              QStringLiteral("2"));
}

TEST(TuiOptionMatching, SubmitOptionsAndTheirLogAndPhoneForms)
{
    // Wording and focus must both be right. The Korean label counts like the English one, while
    // the third option has the right words, in capitals, but no focus.
    EXPECT_TRUE(isFocusedSubmitOption(detailedOption("1", "Submit answers", {}, true)));
    EXPECT_TRUE(isFocusedSubmitOption(detailedOption("1", "답변 제출", {}, true)));
    EXPECT_FALSE(isFocusedSubmitOption(detailedOption("1", "SUBMIT ANSWERS")));

    // Serves twice: alone for its log form, and as the third option of the question further down,
    // where it supplies the free-text flag.
    TuiOption free = detailedOption("3", "Type something", {}, true);
    free.freeText = true;
    // Reads as index 2, key 3, a star for the focus, (ft) for free text, and the label in
    // brackets.
    EXPECT_EQ(tuiOptionDiagnostic(2, free), QStringLiteral("2:k=3*(ft) [Type something]"));
    // An option without a key shows a question mark in its place, and without focus there is no
    // star.
    EXPECT_EQ(tuiOptionFocusSummary(0, detailedOption("", "x")), QStringLiteral("0:?"));
    EXPECT_EQ(phoneQuestionOption(detailedOption("2", "Blue", QStringLiteral("darker"))),
              (QVariantMap{{QStringLiteral("key"), QStringLiteral("2")}, {QStringLiteral("label"), QStringLiteral("Blue")},
                           {QStringLiteral("description"), QStringLiteral("darker")}}));
    // A label alone is not enough: without a key there is no phone form at all.
    EXPECT_FALSE(phoneQuestionOption(detailedOption("", "Blue")));

    TuiState question = picker({detailedOption("1", "Red"), detailedOption("2", "Blue", QStringLiteral("darker")), free});
    question.title = QStringLiteral("Which colour?");
    // An option without a detail has no "description" member rather than a null one, and the
    // header that was never set becomes an empty string. One free-text option is enough for
    // "allowsFreeText", and that option stays in the list as well.
    EXPECT_EQ(followUpQuestionData(question),
              (QJsonObject{{"question", "Which colour?"},
                           {"header", ""},
                           {"options", QJsonArray{QJsonObject{{"key", "1"}, {"label", "Red"}},
                                                  QJsonObject{{"key", "2"}, {"label", "Blue"}, {"description", "darker"}},
                                                  QJsonObject{{"key", "3"}, {"label", "Type something"}}}},
                           {"multiSelect", false},
                           {"allowsFreeText", true}}));
    // A screen without options is no question, so the result is empty rather than an object with
    // an empty list.
    EXPECT_FALSE(followUpQuestionData(picker({})));
}

// ── Model and effort change lines ───────────────────────────────────────────────────────────

TEST(ModelSelection, ChangeLinesBecomeSessionColumns)
{
    using ModelSelection::parseModelEffortChange;
    // The time is passed in, so "updated_at" can be compared as exact text instead of depending on
    // the clock.
    const QDateTime now(QDate(2026, 12, 14), QTime(11, 0), Qt::UTC);
    const QJsonValue at(QStringLiteral("2026-12-14T11:00:00Z"));
    // The "(default)" note is dropped from the name, and "with high effort" fills the effort
    // column.
    EXPECT_EQ(parseModelEffortChange(QStringLiteral("Set model to Opus 5.5 (default) with high effort"), now),
              (QJsonObject{{"model_name", "Opus 5.5"}, {"thinking_effort", "high"}, {"updated_at", at}}));
    // A model line that names no effort writes an explicit null for it. The effort line below
    // behaves differently: it leaves "model_name" out altogether. Code that merges these objects
    // into a row has to tell the two apart.
    EXPECT_EQ(parseModelEffortChange(QStringLiteral("Kept model as Haiku 5.5"), now),
              (QJsonObject{{"model_name", "Haiku 5.5"}, {"thinking_effort", QJsonValue::Null}, {"updated_at", at}}));
    EXPECT_EQ(parseModelEffortChange(QStringLiteral("Set effort level to max"), now),
              (QJsonObject{{"thinking_effort", "max"}, {"updated_at", at}}));
    // Here the effort is just the last word, so "gpt-6 xhigh" has to be split into the name gpt-6
    // and the effort xhigh.
    EXPECT_EQ(parseModelEffortChange(QStringLiteral("Model changed to gpt-6 xhigh"), now),
              (QJsonObject{{"model_name", "gpt-6"}, {"thinking_effort", "xhigh"}, {"updated_at", at}}));
    EXPECT_FALSE(parseModelEffortChange(QStringLiteral("   "), now));
    // Naming a model is not enough; without the wording of a change nothing is recorded.
    EXPECT_FALSE(parseModelEffortChange(QStringLiteral("Opus is great"), now));
}

TEST(ModelSelection, AliasesAndResultTexts)
{
    using namespace ModelSelection;
    // A full model name is reduced to its lower-case alias, so "claude-OPUS-5" becomes "opus".
    EXPECT_EQ(claudeModelSlashArgument({.modelValue = QStringLiteral("claude-OPUS-5")}), QStringLiteral("opus"));
    // The value gives no Claude alias, so the label is consulted. The next check has no label
    // either and ends with an empty argument.
    EXPECT_EQ(claudeModelSlashArgument({.modelValue = QStringLiteral("gpt-6"), .modelLabel = QStringLiteral("Default")}),
              QStringLiteral("default"));
    EXPECT_EQ(claudeModelSlashArgument({.modelValue = QStringLiteral("gpt-6")}), QString());
    // "<synthetic>" is refused, while the unfamiliar name after it is passed on, trimmed but with
    // its case kept.
    EXPECT_EQ(claudeModelAlias(QStringLiteral("<synthetic>")), std::nullopt);
    EXPECT_EQ(claudeModelAlias(QStringLiteral(" Custom-Model ")), QStringLiteral("Custom-Model"));
    // "/effort" has a sentence of its own. Other commands share a general one that shows the
    // command in lower case, so "/Theme" appears as "/theme".
    EXPECT_EQ(commandSelectionResultMessage(QStringLiteral("/effort"), QStringLiteral("high"), std::nullopt),
              QStringLiteral("Set effort level to high"));
    EXPECT_EQ(commandSelectionResultMessage(QStringLiteral("/Theme"), QStringLiteral("dark"), std::nullopt),
              QStringLiteral("Set /theme to dark"));
    // The display name wins over the raw value, and the effort comes from the second argument
    // because the payload has none.
    EXPECT_EQ(modelSelectionResultMessage({.modelValue = QStringLiteral("gpt-6"), .modelDisplay = QStringLiteral("GPT 6")},
                                          QStringLiteral("low")),
              QStringLiteral("Set model to GPT 6 with low effort"));
}

// ── Claude on a terminal ────────────────────────────────────────────────────────────────────

TEST(ModelSelection, PayloadsAreObjectsOfTextAndPickTheirRoad)
{
    using namespace ModelSelection;
    // Text that is not a JSON object is refused, and so is a member holding a number. A null
    // member, as "model_key" below, counts as absent instead, which is why the decoded payload
    // equals one that never set it.
    EXPECT_FALSE(decodeModelSelection(QStringLiteral("opus")));
    EXPECT_FALSE(decodeModelSelection(QStringLiteral(R"({"model_value":5})")));
    const auto model = decodeModelSelection(QStringLiteral(R"({"model_value":"gpt-6","effort":"max","model_key":null})"));
    ASSERT_TRUE(model);
    EXPECT_EQ(*model, (AgentModelSelectionPayload{.modelValue = QStringLiteral("gpt-6"), .effort = QStringLiteral("max")}));
    EXPECT_TRUE(isCodexModelSelection(QStringLiteral("Codex"), *model));
    EXPECT_FALSE(isClaudeModelSelection(QStringLiteral("Claude"), *model)) << "no Claude alias in it";
    // One payload, two outcomes: codex has no effort to record from it, whereas claude records
    // "max".
    EXPECT_EQ(recordedSelectionEffort(QStringLiteral("codex"), *model), std::nullopt);
    EXPECT_EQ(recordedSelectionEffort(QStringLiteral("claude"), *model), QStringLiteral("max"));
    // A label alone can make this a Claude model choice. A command in the payload rules it out
    // again, even when the value is a valid alias.
    EXPECT_TRUE(isClaudeModelSelection(QStringLiteral("claude"), {.modelLabel = QStringLiteral("Claude Opus")}));
    EXPECT_FALSE(isClaudeModelSelection(QStringLiteral("claude"),
                                        {.command = QStringLiteral("/fast"), .modelValue = QStringLiteral("opus")}));

    // The outer spaces of the command are dropped but its case survives into the prompt, and the
    // effort check still accepts "/Effort".
    const auto effort = decodeCommandSelection(QStringLiteral(R"({"command":" /Effort ","value":"high"})"));
    ASSERT_TRUE(effort);
    EXPECT_EQ(effort->promptText(), QStringLiteral("/Effort high"));
    EXPECT_TRUE(isClaudeEffortSelection(QStringLiteral("Claude"), *effort));
    EXPECT_FALSE(isClaudeEffortSelection(QStringLiteral("Gemini"), *effort));
    // A command without a value has nothing to type. A direct prompt takes the place of the
    // command text, so " go " gives "go" and "/x" does not appear.
    EXPECT_EQ((AgentCommandSelectionPayload{.command = QStringLiteral("/effort")}).promptText(), QString());
    EXPECT_EQ((AgentCommandSelectionPayload{.command = QStringLiteral("/x"), .directPrompt = QStringLiteral(" go ")})
                  .promptText(),
              QStringLiteral("go"));
}

TEST(ClaudeProcessCheck, DecidesFromTheListing)
{
    using namespace ClaudeProcessCheck;
    const QString sid = QStringLiteral("abcdef12-3456-7890");
    // Each row is a terminal and a command line, in the form ps prints them; a question mark
    // stands for a process without a terminal.
    const QString plain = QStringLiteral("pts/3    node /usr/bin/claude\npts/4    bash\n");
    // The last argument demands a sign of this very session. The listing has a claude on pts/3 but
    // no session id, so the same input passes with false and fails with true.
    EXPECT_TRUE(isClaudeRunningOnTTY(plain, QStringLiteral("pts/3"), sid, false));
    EXPECT_FALSE(isClaudeRunningOnTTY(plain, QStringLiteral("pts/3"), sid, true));
    // The added row has no terminal, but it names abcdef12, the first part of `sid`, and that is
    // enough to tie the claude on pts/3 to the session.
    EXPECT_TRUE(isClaudeRunningOnTTY(plain + QStringLiteral("?  claude --session-id abcdef12 --resume\n"),
                                     QStringLiteral("pts/3"), sid, true));
    // Guards against prefix matches: pts/30 is another terminal than pts/3, and on pts/3 itself
    // only vim runs.
    EXPECT_FALSE(isClaudeRunningOnTTY(QStringLiteral("pts/30   claude\npts/3 vim notes\n"), QStringLiteral("pts/3"),
                                      sid, false));

    // An MCP helper is no running conversation, so the answer is false. The diagnostics still show
    // its row, which lets a log explain the refusal.
    const QString helperOnly = QStringLiteral("pts/3 claude mcp serve\n");
    EXPECT_FALSE(isClaudeRunningOnTTY(helperOnly, QStringLiteral("pts/3"), sid, false));
    EXPECT_EQ(claudeTTYDiagnostics(helperOnly, QStringLiteral("pts/3"), sid),
              QStringLiteral("ttyRows=[pts/3 claude mcp serve] detached=[<none>]"));
    EXPECT_EQ(claudeTTYDiagnostics(QString(), QStringLiteral("pts/3"), sid),
              QStringLiteral("ttyRows=[<none>] detached=[<none>]"));
}

// ── Codex approvals ─────────────────────────────────────────────────────────────────────────

TEST(CodexApprovalLookup, OnlyAnExactCommandOrCallIdApproves)
{
    using CodexApprovalLookup::matchCodexPendingApproval;
    // The command "ls" is also the beginning of "ls -la", so a looser comparison could pick the
    // wrong request in either direction.
    const QList<CodexPermissionPending> requests{{QStringLiteral("call-1"), QStringLiteral("ls"), std::nullopt},
                                                 {QStringLiteral("call-2"), QStringLiteral("ls -la"), QStringLiteral("look")}};
    // The approved text may have several lines; the one after the "$ " prompt is compared, and it
    // equals the second command in full.
    EXPECT_EQ(matchCodexPendingApproval(requests, QStringLiteral("look around\n$ ls -la"))->callId, QStringLiteral("call-2"));
    EXPECT_EQ(matchCodexPendingApproval(requests, QStringLiteral("ls"))->callId, QStringLiteral("call-1"));
    // With no command text the call id alone decides.
    EXPECT_EQ(matchCodexPendingApproval(requests, QString(), QStringLiteral("call-2"))->callId, QStringLiteral("call-2"));
    // No containment and no "the last one" guess: the user approved something else.
    EXPECT_FALSE(matchCodexPendingApproval(requests, QStringLiteral("run ls -la please")));
    EXPECT_FALSE(matchCodexPendingApproval(requests, QStringLiteral("rm -rf build")));
    EXPECT_FALSE(matchCodexPendingApproval({}, QStringLiteral("ls")));
}

// Writes a rollout consisting of a single session_meta line and gives it the modification time by
// which the lookup tells newer from older. Without `cwd` the member is left out, not written as
// empty.
void writeRollout(const QString& path, const QString& id, const std::optional<QString>& cwd, const QDateTime& modified)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QString cwdMember = cwd ? QStringLiteral(",\"cwd\":\"%1\"").arg(*cwd) : QString();
    file.write(QStringLiteral("{\"timestamp\":\"2026-12-13T18:27:48.633Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"%1\"%2}}\n")
                   .arg(id, cwdMember)
                   .toUtf8());
    // Closing first gets the buffered text onto the disk; written later, it would replace the time
    // set below with the current one.
    file.close();
    // ReadWrite opens the file without emptying it, whereas WriteOnly on its own would truncate
    // the line just written.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

TEST(CodexApprovalLookup, TheNewestRolloutOfTheThreadInTheDirectoryGivesTheFullId)
{
    // The tree holds thread a in /work/p, b one minute later without a directory, c two minutes
    // later in /elsewhere, and d, whose id has no dash.
    QTemporaryDir sessions;
    const QString id = QStringLiteral("01a270a9-35ce-76c0-ac91-358373279a67");
    const QDateTime early = QDateTime(QDate(2026, 12, 13), QTime(10, 0), Qt::UTC);
    writeRollout(sessions.filePath(QStringLiteral("2026/12/13/a.jsonl")), id, QStringLiteral("/work/p"), early);
    const QString later = QStringLiteral("99999999-35ce-0000-0000-000000000000");
    writeRollout(sessions.filePath(QStringLiteral("2026/12/14/b.jsonl")), later, std::nullopt, early.addSecs(60));
    writeRollout(sessions.filePath(QStringLiteral("2026/12/14/c.jsonl")), QStringLiteral("77777777-35ce-0000-0000-0"),
                 QStringLiteral("/elsewhere"), early.addSecs(120));
    writeRollout(sessions.filePath(QStringLiteral("2026/12/13/d.jsonl")), QStringLiteral("nodash"), std::nullopt, early);

    using CodexApprovalLookup::findCodexThreadIdInRollouts;
    // "35ce" is the second part of the ids in a, b and c. c is the newest but names /elsewhere; b
    // names no directory, which does not exclude it, and at 60 seconds it is newer than a. The
    // trailing "/." shows that the directory is compared in cleaned form.
    EXPECT_EQ(findCodexThreadIdInRollouts(QStringLiteral("35ce"), QStringLiteral("/work/p/."), sessions.path()), later)
        << "the newest of the short id's threads here; one in another directory does not count";
    // A full id finds its own thread, although b is newer and shares the short part.
    EXPECT_EQ(findCodexThreadIdInRollouts(id, QStringLiteral("/work/p"), sessions.path()), id);
    // This is the complete id of d, yet an id without a dash is not accepted as a thread.
    EXPECT_EQ(findCodexThreadIdInRollouts(QStringLiteral("nodash"), QStringLiteral("/work/p"), sessions.path()),
              std::nullopt);
    // A sessions folder that does not exist means that nothing is found.
    EXPECT_EQ(findCodexThreadIdInRollouts(id, QStringLiteral("/work/p"), sessions.filePath(QStringLiteral("missing"))),
              std::nullopt);
}

}  // namespace
