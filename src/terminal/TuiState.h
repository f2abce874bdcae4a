#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

/// One numbered option of a terminal prompt.
struct TuiOption {
    QString key;    ///< the number as written, "2"
    QString label;
    bool focused = false;   ///< the line carries the cursor glyph
    bool selected = false;  ///< ticked or marked current
    std::optional<QString> detail;     ///< description column, never empty
    std::optional<QString> submitKey;  ///< "esc", "enter", "return" or one letter or digit
    bool freeText = false;             ///< the user types an own answer

    [[nodiscard]] QJsonObject toJson() const;
    /// Missing or mistyped fields take their defaults.
    [[nodiscard]] static TuiOption fromJson(const QJsonObject& object);
    bool operator==(const TuiOption&) const = default;
};

/// What an agent's terminal shows that waits for the user: a question, a permission choice,
/// a menu or a model or effort picker. Its JSON form is also the session's terminal-UI state
/// in the backend, so keys appear only as `toJson` writes them.
struct TuiState {
    static inline const QString kindQuestion = QStringLiteral("question");
    static inline const QString kindPermissionChoice = QStringLiteral("permission_choice");
    static inline const QString kindTerminalChoice = QStringLiteral("terminal_choice");
    static inline const QString kindSelection = QStringLiteral("selection");
    static inline const QString kindPrompt = QStringLiteral("prompt");

    QString kind;
    QString title;
    std::optional<QString> subtitle;
    std::optional<QString> command;  ///< what answers it: "ask_user_question", "/model", ...
    QString agentType;               ///< the caller's agent name, unchanged
    QString rawText;                 ///< the block's lines, at most 2200 characters
    QDateTime updatedAt;             ///< when it was parsed
    QList<TuiOption> options;
    bool allowsFreeText = false;
    std::optional<QString> footer;
    std::optional<QString> effort;
    std::optional<QString> effortDetail;

    [[nodiscard]] QJsonObject toJson() const;
    /// A state kept elsewhere in its JSON form; missing or mistyped fields take their defaults.
    [[nodiscard]] static TuiState fromJson(const QJsonObject& object);
    bool operator==(const TuiState&) const = default;
};

/// Building states from blocks of screen lines, and the questions asked of a state.
namespace TuiStates {

inline constexpr qsizetype rawTextLimit = 2200;
inline const QString defaultTitle = QStringLiteral("Terminal input required");

/// The lines joined with line feeds, cut to `rawTextLimit` whole characters.
[[nodiscard]] QString rawTextOf(const QStringList& lines);

/// A prompt block of known kind (question, computer use); none without options and footer,
/// or when the block asks for a tool permission (save for computer use).
[[nodiscard]] std::optional<TuiState> buildTuiPromptState(const QStringList& lines, const QString& kind,
                                                          const QString& command, const QString& agentName,
                                                          const QDateTime& now);
/// A menu or picker block; a block without a footer line counts only as a model picker under
/// a slash-command line.
[[nodiscard]] std::optional<TuiState> buildTuiMenuState(const QStringList& lines, bool slashCommandAbove,
                                                        const QString& screenText, const QString& agentName,
                                                        const QDateTime& now);

/// The first effort line's level and the rest of it.
struct EffortLine {
    QString effort;
    QString detail;
    bool operator==(const EffortLine&) const = default;
};
[[nodiscard]] std::optional<EffortLine> parsePickerEffortLine(const QStringList& lines);
[[nodiscard]] bool isModelEffortPickerTitle(const QString& line);
[[nodiscard]] bool isModelPickerHeader(const QString& line);
/// The same for a line already in folded and compact form.
[[nodiscard]] bool isModelPickerHeaderForms(const QString& folded, const QString& compact);

/// Sorted-keys JSON of the state without its time stamp: equal for unchanged screens.
[[nodiscard]] QString tuiStateSignature(const TuiState& state);
[[nodiscard]] bool isModelPickerState(const TuiState& state);
[[nodiscard]] bool isAskUserQuestionCommand(const std::optional<TuiState>& state);

}  // namespace TuiStates
