// The model and effort commands the app offers for every session, with the pickers
// the phone builds from their schemas. The schema texts are sent as they stand, so
// their bytes (key order, compact form, UTF-8 middle dots) are part of the contract.

#include "agents/SkillScanner.h"

#include "services/SettingsManager.h"

namespace SkillScanner {

namespace {

// Builds catalogue entries out of schema texts held as constants. builtinCommandSkills asks
// SettingsManager about each agent and, for an enabled one, hands a name, a description, a
// delivery mode and the matching schema to builtin, which adds the fields that these commands have
// in common. The schemas are not parsed here, so neither the compiler nor this code reports a slip
// in their JSON. Each text is a run of raw string pieces that the compiler joins with nothing
// between them, so a break may fall anywhere, but a blank wanted at a break must stand inside a
// piece.
const char kClaudeModelSchema[] =
    R"json({"schema_version":1,"ui_mode":"mobile_native","command":"/model","apply_strategy":"direct_command","title":"Select model",)json"
    R"json("subtitle":"Switch Claude model and effort for this session.","model_step":{"type":"single_select","options":[{"key":"1",)json"
    R"json("value":"default","label":"Default (recommended)","detail":"Opus 4.7 with 1M context · Most capable for complex work",)json"
    R"json("default_effort":"medium","effort_levels":["low","medium","high","xhigh","max"]},{"key":"2","value":"sonnet",)json"
    R"json("label":"Sonnet","detail":"Sonnet 4.6 · Best for everyday tasks","default_effort":"medium","effort_levels":["low",)json"
    R"json("medium","high","max"]},{"key":"3","value":"haiku","label":"Haiku","detail":"Haiku 4.5 · Fastest for quick answers",)json"
    R"json("supports_effort":false}]},"effort_step":{"type":"segmented","default":"medium","levels":[{"value":"low",)json"
    R"json("label":"Low","detail":"Speed"},{"value":"medium","label":"Medium"},{"value":"high","label":"High"},)json"
    R"json({"value":"xhigh","label":"Extra high"},{"value":"max","label":"Max","detail":"Intelligence"}]}})json";

// There is no model_step here: the levels are the choice itself and carry keys, whereas the model
// schema lists the same five levels without keys as a second step. Nothing links the two texts, so
// a level added or renamed in one has to be changed by hand in the other.
const char kClaudeEffortSchema[] =
    R"json({"schema_version":1,"ui_mode":"mobile_native","command":"/effort","apply_strategy":"direct_command",)json"
    R"json("title":"Select effort","subtitle":"Switch Claude effort level for this session.","effort_step":{"type":"single_select",)json"
    R"json("default":"medium","levels":[{"key":"1","value":"low","label":"Low","detail":"Speed"},{"key":"2","value":"medium",)json"
    R"json("label":"Medium"},{"key":"3","value":"high","label":"High"},{"key":"4","value":"xhigh","label":"Extra high"},)json"
    R"json({"key":"5","value":"max","label":"Max","detail":"Intelligence"}]}})json";

// All six models offer low to xhigh in effort_levels, and effort_step spells out the labels of
// those values, so a new level needs an entry in both places. The first model's detail is broken
// inside a sentence, which is why the next piece begins with a blank: "coding," and " research"
// join as "coding, research".
const char kCodexModelSchema[] =
    R"json({"schema_version":1,"ui_mode":"mobile_native","command":"/model","apply_strategy":"direct_or_terminal_tui_macro",)json"
    R"json("title":"Select model","subtitle":"Switch between Codex models and reasoning levels.","model_step":{"type":"single_select",)json"
    R"json("options":[{"key":"1","value":"gpt-5.5","label":"gpt-5.5","detail":"Frontier model for complex coding,)json"
    R"json( research, and real-world work","default_effort":"medium","effort_levels":["low","medium","high","xhigh"]},)json"
    R"json({"key":"2","value":"gpt-5.4","label":"gpt-5.4","detail":"Strong model for everyday coding","default_effort":"medium",)json"
    R"json("effort_levels":["low","medium","high","xhigh"]},{"key":"3","value":"gpt-5.4-mini","label":"gpt-5.4-mini",)json"
    R"json("detail":"Small, fast, and cost-efficient model for simpler coding tasks","default_effort":"medium",)json"
    R"json("effort_levels":["low","medium","high","xhigh"]},{"key":"4","value":"gpt-5.3-codex","label":"gpt-5.3-codex",)json"
    R"json("detail":"Coding-optimized model","default_effort":"medium","effort_levels":["low","medium","high","xhigh"]},)json"
    R"json({"key":"5","value":"gpt-5.3-codex-spark","label":"gpt-5.3-codex-spark","detail":"Ultra-fast coding model",)json"
    R"json("default_effort":"medium","effort_levels":["low","medium","high","xhigh"]},{"key":"6","value":"gpt-5.2",)json"
    R"json("label":"gpt-5.2","detail":"Optimized for professional work and long-running agents","default_effort":"medium",)json"
    R"json("effort_levels":["low","medium","high","xhigh"]}]},"effort_step":{"type":"single_select","default":"medium",)json"
    R"json("levels":[{"key":"1","value":"low","label":"Low","detail":"Fast responses with lighter reasoning"},{"key":"2",)json"
    R"json("value":"medium","label":"Medium","detail":"Balances speed and reasoning depth for everyday tasks"},)json"
    R"json({"key":"3","value":"high","label":"High","detail":"Greater reasoning depth for complex problems"},{"key":"4",)json"
    R"json("value":"xhigh","label":"Extra high","detail":"Extra high reasoning depth for complex problems"}]}})json";

// The name comes without its slash: "model" is kept as the name and displayed as "/model". No
// length is passed for the schema, so it must end in a zero byte, as the string constants above
// do.
ScannedSkill builtin(const QString& name, const QString& description, const QString& agentType,
                     const QString& sourceKey, const QString& deliveryMode, const char* schema)
{
    ScannedSkill skill;
    skill.name = name;
    skill.display = QLatin1Char('/') + name;
    skill.description = description;
    skill.agentType = agentType;
    skill.kind = QStringLiteral("command");
    skill.invocationPrefix = QStringLiteral("/");
    // Origin, scope and source key are part of the identity that deduplicated compares. They keep
    // a user's own command file called "model", whose origin and scope are "user", from being
    // taken for the built-in one.
    skill.origin = QStringLiteral("official");
    skill.scope = QStringLiteral("builtin");
    skill.sourceKey = sourceKey;
    skill.deliveryMode = deliveryMode;
    // The middle dots take two bytes each in UTF-8; read as Latin-1, each would become two
    // characters on the phone.
    skill.interactionSchema = QString::fromUtf8(schema);
    skill.enabled = true;
    skill.verified = true;
    return skill;
}

}  // namespace

// Gives at most three entries, and an empty list when neither agent is enabled. They come in the
// order written here; sortCatalogue would put Claude's effort before its model.
QList<ScannedSkill> builtinCommandSkills()
{
    QList<ScannedSkill> skills;
    if (SettingsManager::isAgentEnabled(QStringLiteral("claude"))) {
        const QString claude = QStringLiteral("claude");
        const QString anthropic = QStringLiteral("anthropic-builtin");
        const QString direct = QStringLiteral("terminal_direct");
        skills.append(builtin(QStringLiteral("model"), QStringLiteral("Open the Claude model selector."), claude,
                              anthropic, direct, kClaudeModelSchema));
        skills.append(builtin(QStringLiteral("effort"), QStringLiteral("Change Claude thinking effort."), claude,
                              anthropic, direct, kClaudeEffortSchema));
    }
    // Codex gets no effort entry of its own, as its reasoning level is picked in the effort_step
    // of the model schema. Its "model" entry stays apart from Claude's through the agent type and
    // the source key.
    if (SettingsManager::isAgentEnabled(QStringLiteral("codex")))
        skills.append(builtin(QStringLiteral("model"), QStringLiteral("Open the Codex model selector."),
                              QStringLiteral("codex"), QStringLiteral("openai-builtin"),
                              QStringLiteral("terminal_menu"), kCodexModelSchema));
    return skills;
}

}  // namespace SkillScanner
