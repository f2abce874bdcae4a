/*
 * Pins down two things: how a ScannedSkill is written to and read from JSON, and the exact
 * built-in command skills that SkillScanner offers. The JSON tests start from one fully filled
 * skill and take away or spoil single values. The built-in tests switch agents through the
 * settings, then compare order, fields and schema text. Expected schemas are built as JSON objects
 * by small helpers and checked for content, while size, key order and raw characters are checked
 * on the text itself, because parsing loses them.
 */
#include "agents/SkillScanner.h"

#include "platform/Defaults.h"
#include "support/TempHome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

namespace {

// Every optional is filled, so the JSON made from this skill has all 15 keys. Tests derive their
// cases from it by removing or changing values.
ScannedSkill fullSkill()
{
    ScannedSkill s;
    s.name = QStringLiteral("kit:fix");
    s.display = QStringLiteral("/kit:fix");
    s.description = QStringLiteral("Fix it");
    s.agentType = QStringLiteral("codex");
    s.kind = QStringLiteral("command");
    s.invocationPrefix = QStringLiteral("/");
    s.origin = QStringLiteral("plugin");
    s.scope = QStringLiteral("project");
    s.projectPath = QStringLiteral("/work/app");
    s.sourceKey = QStringLiteral("kit@shop");
    s.sourcePath = QStringLiteral("/home/dev/.codex/plugins/cache/shop/kit/v1/commands/fix.md");
    s.deliveryMode = QStringLiteral("prompt");
    s.interactionSchema = QStringLiteral(R"({"a":1})");
    s.enabled = true;
    s.verified = false;
    return s;
}

TEST(ScannedSkillJson, WritesSnakeCaseKeysAndReadsBack)
{
    const ScannedSkill skill = fullSkill();
    const QJsonObject json = skill.toJson();
    // QJsonObject returns its keys sorted, so the list is alphabetical and says nothing about the
    // order of the fields. Comparing the full list also catches an extra key.
    EXPECT_EQ(json.keys(), (QStringList{"agent_type", "delivery_mode", "description", "display", "enabled",
                                        "interaction_schema", "invocation_prefix", "kind", "name", "origin",
                                        "project_path", "scope", "source_key", "source_path", "verified"}));
    // The schema travels as text, not as a nested object.
    EXPECT_TRUE(json.value("interaction_schema").isString());
    EXPECT_EQ(json.value("enabled"), QJsonValue(true));
    EXPECT_EQ(ScannedSkill::fromJson(json), skill);
}

TEST(ScannedSkillJson, AbsentOptionalsAreLeftOutAndReadAsAbsent)
{
    ScannedSkill skill = fullSkill();
    skill.scope.reset();
    skill.projectPath.reset();
    skill.sourceKey.reset();
    skill.sourcePath.reset();
    skill.interactionSchema.reset();
    const QJsonObject json = skill.toJson();
    // An unset optional must leave no key at all, not even a null value, and reading the shorter
    // object must give back an equal skill.
    for (const char* key : {"scope", "project_path", "source_key", "source_path", "interaction_schema"})
        EXPECT_FALSE(json.contains(QLatin1String(key))) << key;
    EXPECT_EQ(ScannedSkill::fromJson(json), skill);
}

TEST(ScannedSkillJson, RejectsMissingRequiredKeysAndWrongTypes)
{
    const QJsonObject good = fullSkill().toJson();
    // These ten keys are the ones a skill cannot do without. Together with the five optional ones
    // they make up the 15 that are written.
    for (const char* key : {"name", "display", "description", "agent_type", "kind", "invocation_prefix", "origin",
                            "delivery_mode", "enabled", "verified"}) {
        QJsonObject json = good;
        json.remove(QLatin1String(key));
        EXPECT_FALSE(ScannedSkill::fromJson(json)) << "without " << key;
    }
    // Values are not converted: the text "true" is no bool and 3 is no name. An optional key may
    // be absent, but if present with the wrong type it still makes the whole read fail, as scope
    // and interaction_schema show.
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, QJsonValue>>{
             {"enabled", QJsonValue("true")}, {"name", QJsonValue(3)}, {"scope", QJsonValue(false)},
             {"interaction_schema", QJsonObject{{"a", 1}}}}) {
        QJsonObject json = good;
        json.insert(QLatin1String(key), value);
        EXPECT_FALSE(ScannedSkill::fromJson(json)) << "bad " << key;
    }
}

TEST(ScannedSkillJson, EqualityAndHashCoverEveryField)
{
    const ScannedSkill a = fullSkill();
    ScannedSkill b = a;
    EXPECT_EQ(qHash(a), qHash(b));
    b.scope.reset();
    EXPECT_NE(a, b);
    EXPECT_NE(qHash(a), qHash(b));
    // Starting again from a copy keeps verified as the only difference, so that one bool must
    // change both the comparison and the hash.
    b = a;
    b.verified = true;
    EXPECT_NE(a, b);
    EXPECT_NE(qHash(a), qHash(b));
}

// ---------------------------------------------------------------- built-in commands

class BuiltinCommands : public TempHomeTest {
protected:
    // Writes both agents in one map, replacing the earlier one, so a case does not inherit a
    // choice from the case before it.
    void setAgents(bool claude, bool codex)
    {
        settings->set("agentEnabled", QVariantMap{{"claude", claude}, {"codex", codex}});
    }
    std::shared_ptr<Defaults> settings = Defaults::suite("com.vestibrook.settings");
};

TEST_F(BuiltinCommands, FollowTheEnabledAgents)
{
    struct Case {
        bool claude, codex;
        QStringList expected;  // agent:name
    };
    const Case cases[] = {
        {true, true, {"claude:model", "claude:effort", "codex:model"}},
        {true, false, {"claude:model", "claude:effort"}},
        {false, true, {"codex:model"}},
        {false, false, {}},
    };
    // The commands are asked for again after each change, so the answer must follow the current
    // setting. Order matters too: claude's come before codex's, and within claude model comes
    // before effort.
    for (const Case& c : cases) {
        setAgents(c.claude, c.codex);
        QStringList got;
        for (const ScannedSkill& s : SkillScanner::builtinCommandSkills())
            got << s.agentType + ':' + s.name;
        EXPECT_EQ(got, c.expected) << c.claude << c.codex;
    }
}

TEST_F(BuiltinCommands, CarryTheirFixedFields)
{
    // No agent setting is written in this test, yet all three skills are expected: an agent
    // without an entry counts as enabled.
    const QList<ScannedSkill> skills = SkillScanner::builtinCommandSkills();
    ASSERT_EQ(skills.size(), 3);
    struct Expected {
        const char *display, *description, *agent, *sourceKey, *delivery;
    };
    const Expected expected[] = {
        {"/model", "Open the Claude model selector.", "claude", "anthropic-builtin", "terminal_direct"},
        {"/effort", "Change Claude thinking effort.", "claude", "anthropic-builtin", "terminal_direct"},
        {"/model", "Open the Codex model selector.", "codex", "openai-builtin", "terminal_menu"},
    };
    for (int i = 0; i < 3; ++i) {
        const ScannedSkill& s = skills[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.display, expected[i].display);
        // The name is the display text without its leading slash, so "/model" gives "model". Two
        // skills share that name and differ by agent.
        EXPECT_EQ(s.name, s.display.mid(1));
        EXPECT_EQ(s.description, expected[i].description);
        EXPECT_EQ(s.agentType, expected[i].agent);
        EXPECT_EQ(s.kind, "command");
        EXPECT_EQ(s.invocationPrefix, "/");
        EXPECT_EQ(s.origin, "official");
        EXPECT_EQ(s.scope, "builtin");
        EXPECT_FALSE(s.projectPath);
        EXPECT_EQ(s.sourceKey, expected[i].sourceKey);
        EXPECT_FALSE(s.sourcePath);
        EXPECT_EQ(s.deliveryMode, expected[i].delivery);
        EXPECT_TRUE(s.interactionSchema);
        EXPECT_TRUE(s.enabled);
        EXPECT_TRUE(s.verified);
    }
}

// Key lists of every object of a JSON text, in the order the objects open.
QList<QStringList> objectKeyOrders(const QByteArray& text)
{
    QList<QStringList> objects;
    // A stack of indexes into objects, with the innermost open object last. For
    // {"a":{"b":1},"c":2} it goes 0, then 0 and 1, then 0 again, so "c" joins "a" and the result
    // is [a, c], [b].
    QList<qsizetype> open;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            open.append(objects.size());
            objects.append(QStringList());
        } else if (c == '}') {
            // Closing an object makes its parent current again. The braces must balance, which
            // holds here because the caller has already parsed the text without error.
            open.removeLast();
        } else if (c == '"') {
            QByteArray token;
            // Consumes the string up to its closing quote, so braces and colons inside a value are
            // never seen by the outer loop.
            for (++i; text[i] != '"'; ++i) {
                // Takes the backslash and then the character after it, so an escaped quote does
                // not end the string.
                if (text[i] == '\\')
                    token += text[i++];
                token += text[i];
            }
            // A string followed at once by a colon is a key, any other is a value. This relies on
            // compact text, as a blank before the colon would hide the key.
            if (i + 1 < text.size() && text[i + 1] == ':')
                objects[open.last()].append(QString::fromUtf8(token));
        }
    }
    return objects;
}

QJsonArray texts(const QStringList& list) { return QJsonArray::fromStringList(list); }

// A null key or detail leaves that entry out altogether, which matches schemas where the key is
// absent rather than empty.
QJsonObject level(const char* key, const char* value, const char* label, const char* detail)
{
    QJsonObject o{{"value", value}, {"label", label}};
    if (key)
        o.insert("key", key);
    if (detail)
        o.insert("detail", detail);
    return o;
}

// The same five levels serve both Claude schemas: numbered "1" to "5" where effort is the only
// step, without keys where it follows the choice of a model. Only the two ends of the scale carry
// a detail.
QJsonArray claudeLevels(bool numbered)
{
    return {level(numbered ? "1" : nullptr, "low", "Low", "Speed"),
            level(numbered ? "2" : nullptr, "medium", "Medium", nullptr),
            level(numbered ? "3" : nullptr, "high", "High", nullptr),
            level(numbered ? "4" : nullptr, "xhigh", "Extra high", nullptr),
            level(numbered ? "5" : nullptr, "max", "Max", "Intelligence")};
}

// The six entries that open each of the three schemas. Only the version and the mode are fixed
// here.
QJsonObject header(const char* command, const char* strategy, const char* title, const char* subtitle)
{
    return {{"schema_version", 1}, {"ui_mode", "mobile_native"}, {"command", command},
            {"apply_strategy", strategy}, {"title", title}, {"subtitle", subtitle}};
}

// The three options differ in effort on purpose: the first offers all five levels, sonnet lacks
// "xhigh", and haiku has supports_effort set to false in place of a default and a list.
QJsonObject expectedClaudeModel()
{
    QJsonObject o = header("/model", "direct_command", "Select model",
                           "Switch Claude model and effort for this session.");
    o.insert("model_step",
             QJsonObject{{"type", "single_select"},
                         {"options",
                          QJsonArray{QJsonObject{{"key", "1"},
                                                 {"value", "default"},
                                                 {"label", "Default (recommended)"},
                                                 {"detail", QString::fromUtf8(
                                                                "Opus 4.7 with 1M context \u00b7 Most capable for "
                                                                "complex work")},
                                                 {"default_effort", "medium"},
                                                 {"effort_levels", texts({"low", "medium", "high", "xhigh", "max"})}},
                                     QJsonObject{{"key", "2"},
                                                 {"value", "sonnet"},
                                                 {"label", "Sonnet"},
                                                 {"detail", QString::fromUtf8(
                                                                "Sonnet 4.6 \u00b7 Best for everyday tasks")},
                                                 {"default_effort", "medium"},
                                                 {"effort_levels", texts({"low", "medium", "high", "max"})}},
                                     QJsonObject{{"key", "3"},
                                                 {"value", "haiku"},
                                                 {"label", "Haiku"},
                                                 {"detail", QString::fromUtf8(
                                                                "Haiku 4.5 \u00b7 Fastest for quick answers")},
                                                 {"supports_effort", false}}}}});
    o.insert("effort_step",
             QJsonObject{{"type", "segmented"}, {"default", "medium"}, {"levels", claudeLevels(false)}});
    return o;
}

QJsonObject expectedClaudeEffort()
{
    QJsonObject o = header("/effort", "direct_command", "Select effort",
                           "Switch Claude effort level for this session.");
    // Unlike the effort step of the model schema, this one is a single_select, and its levels
    // carry number keys.
    o.insert("effort_step",
             QJsonObject{{"type", "single_select"}, {"default", "medium"}, {"levels", claudeLevels(true)}});
    return o;
}

QJsonObject expectedCodexModel()
{
    QJsonObject o = header("/model", "direct_or_terminal_tui_macro", "Select model",
                           "Switch between Codex models and reasoning levels.");
    // The order of this table is part of the expectation, since the option keys are counted from
    // it.
    const std::pair<const char*, const char*> models[] = {
        {"gpt-5.5", "Frontier model for complex coding, research, and real-world work"},
        {"gpt-5.4", "Strong model for everyday coding"},
        {"gpt-5.4-mini", "Small, fast, and cost-efficient model for simpler coding tasks"},
        {"gpt-5.3-codex", "Coding-optimized model"},
        {"gpt-5.3-codex-spark", "Ultra-fast coding model"},
        {"gpt-5.2", "Optimized for professional work and long-running agents"},
    };
    QJsonArray options;
    // Keys are texts counted from 1, so "gpt-5.5" gets "1" and "gpt-5.2" gets "6". The model's
    // value also serves as its label.
    int key = 1;
    for (const auto& [value, detail] : models)
        options.append(QJsonObject{{"key", QString::number(key++)},
                                   {"value", value},
                                   {"label", value},
                                   {"detail", detail},
                                   {"default_effort", "medium"},
                                   {"effort_levels", texts({"low", "medium", "high", "xhigh"})}});
    o.insert("model_step", QJsonObject{{"type", "single_select"}, {"options", options}});
    // All four levels have a key and a detail here, and the scale ends at "xhigh", in step with
    // the effort_levels of each option above.
    o.insert("effort_step",
             QJsonObject{{"type", "single_select"},
                         {"default", "medium"},
                         {"levels",
                          QJsonArray{level("1", "low", "Low", "Fast responses with lighter reasoning"),
                                     level("2", "medium", "Medium",
                                           "Balances speed and reasoning depth for everyday tasks"),
                                     level("3", "high", "High", "Greater reasoning depth for complex problems"),
                                     level("4", "xhigh", "Extra high",
                                           "Extra high reasoning depth for complex problems")}}});
    return o;
}

TEST_F(BuiltinCommands, SchemasAreTheExactCompactTexts)
{
    // One rank for every key the schemas use; inside each object the keys must rise.
    const QStringList keyOrder{"schema_version", "ui_mode", "command", "apply_strategy", "title", "subtitle",
                               "model_step",     "effort_step", "type", "default", "options", "levels",
                               "key",            "value",    "label",   "detail", "default_effort",
                               "effort_levels",  "supports_effort"};
    const QList<ScannedSkill> skills = SkillScanner::builtinCommandSkills();
    ASSERT_EQ(skills.size(), 3);
    // Each row holds the content, the size in UTF-8 bytes and the number of middle dots, in the
    // order in which the skills are returned. The three dots are those in the details of the
    // Claude models.
    const std::tuple<QJsonObject, qsizetype, int> expected[] = {
        {expectedClaudeModel(), 1003, 3}, {expectedClaudeEffort(), 509, 0}, {expectedCodexModel(), 1832, 0}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& [structure, bytes, middleDots] = expected[i];
        const QByteArray text = skills[i].interactionSchema->toUtf8();
        // Counts bytes, not characters: a middle dot takes two. Any change to the wording of a
        // schema therefore needs a new number here as well.
        EXPECT_EQ(text.size(), bytes);
        EXPECT_EQ(text.count("\xc2\xb7"), middleDots);
        EXPECT_FALSE(text.contains("\\u"));
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        // Stops the test on text that does not parse, before the key scan below, which depends on
        // balanced braces and closed strings.
        ASSERT_EQ(error.error, QJsonParseError::NoError);
        // Compares content only. QJsonObject does not keep the order of keys in the text, so order
        // needs the separate check below.
        EXPECT_EQ(document.object(), structure);
        // Same content, and Qt's compact form has no blanks: so neither has the text.
        EXPECT_EQ(QJsonDocument(structure).toJson(QJsonDocument::Compact).size(), text.size());
        // Each key must rank strictly above the one before it, so a repeated key fails as well. A
        // key not in keyOrder ranks -1 and cannot follow another.
        for (const QStringList& keys : objectKeyOrders(text))
            for (qsizetype k = 1; k < keys.size(); ++k)
                EXPECT_LT(keyOrder.indexOf(keys[k - 1]), keyOrder.indexOf(keys[k])) << keys.join(',').toStdString();
        // The outermost object opens first, so it is the first list. The rank check allows gaps,
        // while this one requires these three keys at the very start.
        EXPECT_EQ(objectKeyOrders(text).first().mid(0, 3), (QStringList{"schema_version", "ui_mode", "command"}));
    }
}

}  // namespace
