/*
 * Checks what the Codex readers show as the user's own words. Two small helpers parse a JSON
 * literal and pass it to the reader for user message events or the one for response items, both
 * with a default limit of 200 characters, so most cases are a payload and the text it must give,
 * or an empty optional when nothing in it was typed. The length, picture count and
 * cancelled-output cases also call the library functions directly.
 */
#include "support/TestJson.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace ConversationReader;

namespace {

std::optional<QString> eventText(const char* payload, std::optional<qsizetype> max = 200)
{
    return codexUserMessageEventText(json(payload), max);
}

std::optional<QString> itemText(const char* payload, std::optional<qsizetype> max = 200)
{
    return codexResponseItemUserText(json(payload), max);
}

}  // namespace

TEST(CodexUserTextTest, TypedTextIsCleaned)
{
    // Runs of blanks and line breaks shrink to one space, the ends are trimmed and the ** markers
    // go.
    EXPECT_EQ(eventText(R"({"message": "  fix   the **flaky** test \n\n now  "})"),
              QStringLiteral("fix the flaky test now"));
    // With an empty message the text comes from text_elements instead.
    EXPECT_EQ(eventText(R"({"message": "", "text_elements": [{"type": "text", "text": "from elements"}]})"),
              QStringLiteral("from elements"));
    // Text and input_text items join with one space; pictures and other items add nothing.
    const char* mixed = R"({"role": "user", "content": [{"type": "input_text", "text": "one"}, 7,
        {"type": "input_image", "image_url": "data:"}, {"type": "text", "text": "two"}, {"type": "output_text", "text": "x"}]})";
    EXPECT_EQ(itemText(mixed), QStringLiteral("one two"));
}

TEST(CodexUserTextTest, InjectedTextGivesNothing)
{
    // In the second payload the message is ordinary, but a shell command in text_elements is
    // enough to drop the whole event. The last two have a message that is neither text nor a list,
    // and no message at all.
    const char* nothing[] = {
        R"({"message": "\n  <user_shell_command>ls -la</user_shell_command>"})",
        R"({"message": "hello", "text_elements": [{"type": "text", "text": " <user_shell_command>pwd"}]})",
        R"({"message": "# AGENTS.md instructions for /repo\n\n<INSTRUCTIONS>be nice</INSTRUCTIONS>"})",
        R"({"message": "2025-06-01 Europe/Berlin"})",
        R"({"message": "<environment_context>Current date: 2025-06-01 America/Argentina/Buenos_Aires</environment_context>"})",
        R"({"message": "   "})",
        R"({"message": 42})",
        R"({})",
    };
    for (const char* payload : nothing)
        EXPECT_FALSE(eventText(payload)) << payload;
    // A date with a time zone is dropped only when it is the whole text; inside a sentence it
    // stays.
    EXPECT_EQ(eventText(R"({"message": "deploy on 2025-06-01 Europe/Berlin please"})"),
              QStringLiteral("deploy on 2025-06-01 Europe/Berlin please"));

    // A response item must carry the user role: another role or none gives nothing, even when its
    // content is plain text.
    EXPECT_FALSE(itemText(R"({"role": "assistant", "content": "hi"})"));
    EXPECT_FALSE(itemText(R"({"role": "user", "content": "<user_shell_command>make</user_shell_command>"})"));
    EXPECT_FALSE(itemText(R"({"content": "no role"})"));
}

TEST(CodexUserTextTest, PicturesAloneAreCounted)
{
    // Both picture lists are added up: two images and one local image make 3.
    EXPECT_EQ(eventText(R"({"message": "", "images": ["a", "b"], "local_images": ["/tmp/c.png"]})"),
              QStringLiteral("3 images attached"));
    // The message may itself be a list of items, and a single picture is worded without a number.
    EXPECT_EQ(eventText(R"({"message": [{"type": "localImage", "path": "/x.png"}]})"), QStringLiteral("Image attached"));
    // A boilerplate event ends there; a boilerplate response item still reports its pictures.
    EXPECT_FALSE(eventText(R"({"message": "2025-06-01 Europe/Berlin", "images": ["a"]})"));
    EXPECT_EQ(itemText(R"({"role": "user", "content": [{"type": "input_text", "text": "# AGENTS.md instructions for /r"},
                                                      {"type": "input_image", "image_url": "data:"}]})"),
              QStringLiteral("Image attached"));
    // The type is matched in any letter case, and an item without a type counts if it has an
    // image_url or path key, even one holding a number or null. Only the text item is left out.
    EXPECT_EQ(codexImageItemCount(json(R"({"c": [{"type": "IMAGE"}, {"image_url": 1}, {"path": null}, {"type": "text"}]})")
                                      .value(QLatin1String("c"))),
              3);
}

TEST(CodexUserTextTest, CutsCountWholeCharacters)
{
    // Three emoji tied by two zero-width joiners: one character to a reader, but 8 UTF-16 units
    // (2+1+2+1+2).
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    QString longText;
    for (int i = 0; i < 250; ++i)
        longText += family + QLatin1Char('x');
    QJsonObject payload;
    payload.insert(QStringLiteral("message"), longText);
    // Each round is two visible characters and 9 units, so a limit of 200 keeps 100 rounds, or 900
    // units. Counting units would stop inside the 23rd round and split a family.
    const auto cut = codexUserMessageEventText(payload, 200);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, longText.left((family.size() + 1) * 100));
    EXPECT_EQ(codexUserMessageEventText(payload, std::nullopt), longText);
    // The limit also cuts the wording made up for pictures: "2 images attached" at 3 characters is
    // "2 i".
    EXPECT_EQ(eventText(R"({"message": "", "images": [1, 2]})", 3), QStringLiteral("2 i"));
}

TEST(CodexUserTextTest, CancelledToolOutputNeedsBothPhrasesInTheFirstSixLines)
{
    struct Case {
        const char* output;
        bool cancelled;
    };
    // Letter case is ignored, and blanks or a mark may come before the phrase. In the fifth case
    // the second phrase stands on the seventh line, one too late; "Canceled:" without "you" is not
    // the first phrase.
    const Case cases[] = {
        {"\u2717 You canceled the command\nConversation interrupted - tell the model what to do", true},
        {"  \u00d7 you canceled\r\nconversation INTERRUPTED", true},
        {"you canceled the request\nwhile conversation interrupted", true},
        {"you canceled the request", false},
        {"\u2717 You canceled\n2\n3\n4\n5\n6\nconversation interrupted", false},
        // "\r\n" counts as two breaks, so the phrase on the fourth written line is already the seventh piece.
        {"\u2717 You canceled\r\n2\r\n3\r\nconversation interrupted", false},
        {"Canceled: conversation interrupted", false},
        {"   ", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isCodexCancelledToolOutput(QString::fromUtf8(c.output)), c.cancelled) << c.output;
}
