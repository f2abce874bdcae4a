#include "transcripts/ContextWindow.h"

#include <gtest/gtest.h>

using ConversationReader::contextWindowSize;

struct WindowCase {
    const char* model;  // nullptr: no model name
    qint64 reported;
    qint64 expected;
};

class ContextWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ContextWindowTest, SizeFollowsTheFirstRuleThatApplies)
{
    const auto model = GetParam().model ? std::optional<QString>(QString::fromUtf8(GetParam().model)) : std::nullopt;
    EXPECT_EQ(contextWindowSize(model, GetParam().reported), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContextWindowTest,
    ::testing::Values(
        // A reported size wins; zero and negative sizes are ignored.
        WindowCase{"gpt-5", 150'000, 150'000}, WindowCase{"gpt-5", 0, 400'000}, WindowCase{"gpt-5", -5, 400'000},
        WindowCase{nullptr, 0, 200'000}, WindowCase{"  \n", 0, 200'000},
        WindowCase{"claude-haiku-4-5[1m]", 0, 1'000'000}, WindowCase{"Claude-Sonnet-4-5-Context-1M", 0, 1'000'000},
        // A size written in the name wins over the family rules.
        WindowCase{"claude-sonnet-4-5-32k", 0, 32'000}, WindowCase{"custom-1.5m", 0, 1'500'000},
        WindowCase{"model 2 k", 0, 2'000}, WindowCase{"claude-8kb", 0, 200'000}, WindowCase{"o4-mini", 0, 258'400},
        WindowCase{"claude-opus-4-6", 0, 1'000'000}, WindowCase{"claude-sonnet-4-6", 0, 1'000'000},
        WindowCase{"claude-sonnet-4-5", 0, 200'000}, WindowCase{"claude-haiku-4-5", 0, 200'000},
        WindowCase{"gemini-2.5-pro", 0, 1'048'576}, WindowCase{"gpt-5-chat-latest", 0, 128'000},
        WindowCase{"gpt-5.5", 0, 1'000'000}, WindowCase{"GPT-5.4", 0, 1'000'000}, WindowCase{"gpt-5.4-mini", 0, 400'000},
        WindowCase{"gpt-5-codex", 0, 400'000}, WindowCase{"my-codex-model", 0, 400'000},
        WindowCase{"gpt-4o", 0, 258'400}, WindowCase{"o3", 0, 258'400}, WindowCase{"llama3", 0, 200'000},
        // Absurd written sizes fall through to the family rules instead of overflowing.
        WindowCase{"claude-99999999999999999999k", 0, 200'000}));
