/*
 * Turns the phone's model, effort and slash-command selections into text to type and text to
 * report, and reads result lines back into session columns. The decoders build payloads from JSON,
 * the predicates sort them by agent name and command, and claudeModelSlashArgument and promptText
 * give the words for the agent. The "Set model to" and "Set effort level to" sentences built here
 * have a form that parseModelEffortChange recognises, so their wording and its patterns must
 * change together. Nothing is kept between calls except constant tables and compiled expressions.
 */
#include "terminal/ModelSelection.h"

#include "terminal/TerminalInjectorSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace ModelSelection {

using TerminalInjectorSupport::trimmedText;

namespace {

// "default" has to stay first: claudeModelSlashArgument skips it with mid(1), and claudeModelAlias
// tries the entries in this order and takes the first hit.
const QStringList claudeAliases{QStringLiteral("default"), QStringLiteral("opus"), QStringLiteral("sonnet"),
                                QStringLiteral("haiku")};

/// The first match of `expression` in `rest`, cut out of it; its captured level lower-cased.
std::optional<QString> takeEffort(QString& rest, const QRegularExpression& expression)
{
    const QRegularExpressionMatch match = expression.match(rest);
    if (!match.hasMatch())
        return std::nullopt;
    // The match keeps its own copy of the text, so captured(1) is still valid after `rest` has
    // been replaced. "Opus with high effort" leaves "Opus" and returns "high".
    rest = QString(rest.left(match.capturedStart()) + rest.mid(match.capturedEnd())).trimmed();
    return match.captured(1).toLower();
}

/// The object's string fields by key; none when it is no object or a field is of another type.
std::optional<QHash<QString, std::optional<QString>>> decodeStringFields(const QString& json, const QStringList& keys)
{
    // Text that is not valid JSON gives a null document, which is no object either, so both cases
    // end in the same return.
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    QHash<QString, std::optional<QString>> fields;
    for (const QString& key : keys) {
        // A missing or null field is left out of the hash, and looking it up later gives an empty
        // optional. An empty string is kept as a value. One field of another type, such as
        // "effort": 3, rejects the whole payload.
        const QJsonValue value = document.object().value(key);
        if (value.isString())
            fields.insert(key, value.toString());
        else if (!value.isUndefined() && !value.isNull())
            return std::nullopt;
    }
    return fields;
}

// A session without an agent name gives an empty word, which contains neither "claude" nor
// "codex", so the predicates below turn it down.
QString agentWord(const std::optional<QString>& agentType)
{
    return agentType.value_or(QString()).toLower();
}

// An absent command counts as "/model", but a command that is present and blank does not.
bool isModelCommandOrNone(const std::optional<QString>& command)
{
    return !command || trimmedText(command).toLower() == QLatin1String("/model");
}

}  // namespace

std::optional<AgentModelSelectionPayload> decodeModelSelection(const QString& json)
{
    const auto fields = decodeStringFields(json, {QStringLiteral("command"), QStringLiteral("model_key"),
                                                  QStringLiteral("model_value"), QStringLiteral("model_label"),
                                                  QStringLiteral("model_display"), QStringLiteral("effort")});
    if (!fields)
        return std::nullopt;
    return AgentModelSelectionPayload{fields->value(QStringLiteral("command")), fields->value(QStringLiteral("model_key")),
                                      fields->value(QStringLiteral("model_value")),
                                      fields->value(QStringLiteral("model_label")),
                                      fields->value(QStringLiteral("model_display")),
                                      fields->value(QStringLiteral("effort"))};
}

std::optional<AgentCommandSelectionPayload> decodeCommandSelection(const QString& json)
{
    const auto fields = decodeStringFields(json, {QStringLiteral("command"), QStringLiteral("value"),
                                                  QStringLiteral("label"), QStringLiteral("display"),
                                                  QStringLiteral("direct_prompt")});
    if (!fields)
        return std::nullopt;
    // The fields are filled by position and all have the same type, so a swapped pair would still
    // compile. The order must follow the declaration: command, value, label, display,
    // directPrompt.
    return AgentCommandSelectionPayload{fields->value(QStringLiteral("command")), fields->value(QStringLiteral("value")),
                                        fields->value(QStringLiteral("label")), fields->value(QStringLiteral("display")),
                                        fields->value(QStringLiteral("direct_prompt"))};
}

bool isClaudeModelSelection(const std::optional<QString>& agentType, const AgentModelSelectionPayload& payload)
{
    // The alias search doubles as the test here: a selection that claudeModelSlashArgument cannot
    // turn into a word to type is not taken as a Claude model selection.
    return agentWord(agentType).contains(QLatin1String("claude")) && isModelCommandOrNone(payload.command) &&
           !claudeModelSlashArgument(payload).isEmpty();
}

bool isCodexModelSelection(const std::optional<QString>& agentType, const AgentModelSelectionPayload& payload)
{
    // Any value that is not blank will do, as there is no alias table for Codex.
    return agentWord(agentType).contains(QLatin1String("codex")) && isModelCommandOrNone(payload.command) &&
           !trimmedText(payload.modelValue).isEmpty();
}

bool isClaudeEffortSelection(const std::optional<QString>& agentType, const AgentCommandSelectionPayload& payload)
{
    // Unlike the model predicates, this one needs the command to be present, because a payload
    // without one stands for "/model".
    return agentWord(agentType).contains(QLatin1String("claude")) &&
           trimmedText(payload.command).toLower() == QLatin1String("/effort") &&
           ReasoningEffort::normalizeReasoningEffort(payload.value).has_value();
}

std::optional<QString> recordedSelectionEffort(const std::optional<QString>& agentType,
                                               const AgentModelSelectionPayload& payload)
{
    const auto effort = ReasoningEffort::normalizeReasoningEffort(payload.effort);
    // An empty optional equals neither word and is passed on as none. "max" survives for agents
    // other than Codex.
    if (effort == QLatin1String("notsupported") ||
        (effort == QLatin1String("max") && agentWord(agentType).contains(QLatin1String("codex"))))
        return std::nullopt;
    return effort;
}

QString unconfirmed(const QString& asked)
{
    return asked + QStringLiteral(" (unconfirmed)");
}

QString claudeModelSlashArgument(const AgentModelSelectionPayload& payload)
{
    // The first candidate that yields an alias wins. A value without one, such as "custom", does
    // not end the search; the label and then the display name are tried.
    for (const auto& candidate : {payload.modelValue, payload.modelLabel, payload.modelDisplay}) {
        const QString lowered = trimmedText(candidate).toLower();
        if (lowered.isEmpty())
            continue;
        // "default" counts only as the whole text. "Default (Opus)" therefore goes on to the loop
        // below and gives "opus".
        if (lowered == QLatin1String("default"))
            return lowered;
        for (const QString& alias : claudeAliases.mid(1))
            if (lowered.contains(alias))
                return alias;
    }
    return {};
}

std::optional<QString> claudeModelAlias(const std::optional<QString>& modelName)
{
    const QString name = trimmedText(modelName);
    if (name.isEmpty() || name == QLatin1String("<synthetic>"))
        return std::nullopt;
    const QString lowered = name.toLower();
    // Here "default" may be just part of the name, and it is tried first, so "Default (Opus)"
    // gives "default". "claude-sonnet-4" gives "sonnet".
    for (const QString& alias : claudeAliases)
        if (lowered.contains(alias))
            return alias;
    // A name without a known alias goes back trimmed but with its own casing, not lower-cased.
    return name;
}

QString commandSelectionResultMessage(const std::optional<QString>& command, const std::optional<QString>& value,
                                      const std::optional<QString>& label)
{
    const QString name = trimmedText(command).toLower();
    if (name == QLatin1String("/effort"))
        return QStringLiteral("Set effort level to ") + trimmedText(value);
    // The label is preferred as the readable name, and the value stands in when the label is
    // blank.
    if (name == QLatin1String("/model"))
        return QStringLiteral("Set model to ") + (trimmedText(label).isEmpty() ? trimmedText(value) : trimmedText(label));
    // Both texts are passed in one arg call, so a "%2" inside the command is not taken for a
    // placeholder.
    return QStringLiteral("Set %1 to %2").arg(name, trimmedText(value));
}

QString modelSelectionResultMessage(const AgentModelSelectionPayload& payload, const std::optional<QString>& effort)
{
    // The fallback stays when all three names are blank. A value of "default" wins over the
    // display name; otherwise the display name comes first, so value "opus" with display "Opus 4"
    // gives "Set model to Opus 4".
    QString label = QStringLiteral("selected model");
    if (trimmedText(payload.modelValue).toLower() == QLatin1String("default"))
        label = QStringLiteral("default");
    else
        for (const auto& candidate : {payload.modelDisplay, payload.modelValue, payload.modelLabel})
            if (!trimmedText(candidate).isEmpty()) {
                label = trimmedText(candidate);
                break;
            }
    const QString text = QStringLiteral("Set model to ") + label;
    return effort && !effort->isEmpty() ? text + QStringLiteral(" with %1 effort").arg(*effort) : text;
}

std::optional<QJsonObject> parseModelEffortChange(const std::optional<QString>& line, const QDateTime& now)
{
    const QString text = trimmedText(line);
    if (text.isEmpty())
        return std::nullopt;
    // UTC text in whole seconds, ending in "Z", whatever time zone `now` carries.
    const QString updatedAt = now.toUTC().toString(Qt::ISODate);
    // The \b keeps "maximum" from being read as "max". With Unicode properties on, \s also accepts
    // a no-break space. The pattern is open at the end, so words after the level do not matter.
    static const QRegularExpression effortLine(
        QStringLiteral("^set\\s+effort(?:\\s+level)?\\s+to\\s+(low|medium|high|xhigh|max)\\b"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    if (const auto match = effortLine.match(text); match.hasMatch())
        return QJsonObject{{QStringLiteral("thinking_effort"), match.captured(1).toLower()},
                           {QStringLiteral("updated_at"), updatedAt}};
    static const QStringList leads{QStringLiteral("set model to "), QStringLiteral("kept model as "),
                                   QStringLiteral("model changed to ")};
    // Only the comparison uses the lower-cased copy; the name is cut from the original text and
    // keeps its casing.
    const auto lead = std::find_if(leads.cbegin(), leads.cend(),
                                   [&](const QString& prefix) { return text.toLower().startsWith(prefix); });
    if (lead == leads.cend())
        return std::nullopt;
    QString rest = text.mid(lead->size()).trimmed();
    static const QRegularExpression withEffort(QStringLiteral(" with (low|medium|high|xhigh|max) effort$"),
                                               QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression trailingEffort(QStringLiteral(" (low|medium|high|xhigh|max)$"),
                                                   QRegularExpression::CaseInsensitiveOption);
    std::optional<QString> effort = takeEffort(rest, withEffort);
    // A bare level still at the end after the first cut takes precedence. "model changed to gpt-5
    // xhigh" has no "with" form, so the level comes from here and the name becomes "gpt-5".
    if (const auto trailing = takeEffort(rest, trailingEffort))
        effort = trailing;
    // Removed after the effort, so "Opus 4 (default) with high effort" shrinks to "Opus 4
    // (default)" and then to "Opus 4", with "high" as the level.
    static const QRegularExpression defaultNote(QStringLiteral(" \\(default\\)"), QRegularExpression::CaseInsensitiveOption);
    rest = rest.replace(defaultNote, QString()).trimmed();
    if (rest.isEmpty())
        return std::nullopt;
    QJsonObject columns{{QStringLiteral("model_name"), rest}, {QStringLiteral("updated_at"), updatedAt}};
    // Without a level the key is normally left out. For a Haiku model it is present with an
    // explicit null, so the two cases can be told apart in the result.
    if (effort)
        columns.insert(QStringLiteral("thinking_effort"), *effort);
    else if (rest.toLower().contains(QLatin1String("haiku")))
        columns.insert(QStringLiteral("thinking_effort"), QJsonValue::Null);
    return columns;
}

}  // namespace ModelSelection

QString AgentCommandSelectionPayload::promptText() const
{
    // A direct prompt that is blank after trimming counts as absent, and the command with its
    // value is used instead.
    if (const QString direct = directPrompt.value_or(QString()).trimmed(); !direct.isEmpty())
        return direct;
    const QString name = command.value_or(QString()).trimmed();
    const QString argument = value.value_or(QString()).trimmed();
    // Both halves are needed: "/effort" with "high" gives "/effort high", while a command without
    // a value gives an empty text.
    return name.isEmpty() || argument.isEmpty() ? QString() : name + u' ' + argument;
}
