#pragma once

#include "shared/ReasoningEffort.h"

#include "terminal/TuiState.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

/// What the phone asks for when it changes a session's model.
struct AgentModelSelectionPayload {
    std::optional<QString> command{};
    std::optional<QString> modelKey{};
    std::optional<QString> modelValue{};
    std::optional<QString> modelLabel{};
    std::optional<QString> modelDisplay{};
    std::optional<QString> effort{};
    bool operator==(const AgentModelSelectionPayload&) const = default;
};

/// Pure functions over the options of a parsed menu: which option a requested model or effort
/// is, where the cursor is, and the short forms options take in logs and for the phone.
namespace TuiOptionMatching {

using ReasoningEffort::normalizeReasoningEffort;

// Model and effort pickers.
/// Lower case, parenthesised notes dropped, only letters, marks and digits kept.
[[nodiscard]] QString pickerMatchKey(const QString& text);
[[nodiscard]] bool looselyMatchesText(const QString& requested, const QString& optionText);
[[nodiscard]] bool optionMatchesExactly(const TuiOption& option, const QStringList& requested);
[[nodiscard]] bool optionMatchesLoosely(const TuiOption& option, const QStringList& requested);
[[nodiscard]] std::optional<QString> modelPickerOptionKey(const AgentModelSelectionPayload& payload,
                                                          const TuiState& state);
[[nodiscard]] std::optional<QString> effortWordInText(const QString& text);
[[nodiscard]] bool optionMatchesEffort(const TuiOption& option, const QString& effort);
[[nodiscard]] std::optional<QString> effortPickerOptionKey(const QString& effort, const TuiState& state);
[[nodiscard]] bool tuiStateSupportsEffort(const TuiState& state);
/// Right or left arrows that move a combined picker's effort from its current level to `effort`.
[[nodiscard]] QString effortAdjustmentKeys(const TuiState& state, const QString& effort);

// Options of questions and menus.
[[nodiscard]] std::optional<int> focusedTuiOptionIndex(const std::optional<TuiState>& state);
[[nodiscard]] bool isFocusedSubmitOption(const TuiOption& option);
/// The option as the phone lists it: "key", "label", "description"; none without a key.
[[nodiscard]] std::optional<QVariantMap> phoneQuestionOption(const TuiOption& option);
/// The phone's entry for a question a state shows ("question", "header", "options",
/// "multiSelect", "allowsFreeText"); none without options.
[[nodiscard]] std::optional<QJsonObject> followUpQuestionData(const TuiState& state);
/// "2:k=3*(ft) [Type something]": position, key, cursor, free text, label.
[[nodiscard]] QString tuiOptionDiagnostic(int index, const TuiOption& option);
/// "2:3*": position, key, cursor.
[[nodiscard]] QString tuiOptionFocusSummary(int index, const TuiOption& option);

}  // namespace TuiOptionMatching
