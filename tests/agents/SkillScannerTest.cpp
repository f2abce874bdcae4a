/*
 * Checks how SkillScanner turns files on disk into a catalogue of skills and commands for two
 * agents, Claude and Codex. The first tests call its helpers directly: front matter, first content
 * line, command and plug-in names, path normalising, deduplication and sorting. Later ones build a
 * complete home with two projects in SkillFixture::SetUp, run scanAllSkills over it and compare
 * the result with the files written there. Tests that need another state overwrite single files or
 * switch agents through setAgents before they scan. The last fixture adds links, oversized files,
 * FIFOs and locked folders on top of the same home, and expects the ordinary entries to survive.
 */
#include "agents/SkillScanner.h"

#include "platform/Defaults.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QVariantMap>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using SkillScanner::FrontMatter;

// ---------------------------------------------------------------- file texts

class SkillFileTexts : public TempHomeTest {
protected:
    // The counter gives every call its own file, f/1.md, f/2.md and so on, so one case never reads
    // what another wrote. The returned path is what the scanner is given.
    QString file(const QByteArray& content) { return tempHome.write("f/" + QString::number(++m_count) + ".md", content); }

private:
    int m_count = 0;
};

// The key must stand at column 0, in the same case, with the colon directly after it; otherwise
// the line is not a match. Blanks and tabs around the value go first, then a single pair of
// matching quotes.
TEST(SkillFileText, FrontMatterValue)
{
    struct Case {
        const char* key;
        const char* line;
        // nullopt means the line does not carry the key; an empty string means it does, without a
        // value. Callers can tell the two apart, so the table must too.
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"name", "name: Tidy", "Tidy"},
        {"name", "name:\t Tidy  \t", "Tidy"},
        {"name", "name: \"Tidy Up\"", "Tidy Up"},
        {"name", "name: 'Tidy Up'", "Tidy Up"},
        {"name", "name: \"'nested'\"", "'nested'"},   // one pair only
        {"name", "name: \"half", "\"half"},
        {"name", "name: \"", "\""},                    // a lone quote is not a pair
        {"name", "name: \"\"", ""},
        {"name", "name:", ""},                         // present and empty
        {"name", " name: indented", std::nullopt},
        {"name", "Name: case", std::nullopt},
        {"name", "name : spaced", std::nullopt},
        {"name", "names: other", std::nullopt},
        {"description", "description: Does it", "Does it"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SkillScanner::frontMatterValue(c.key, c.line), c.expected) << c.line;
}

// Runs both readers over the same contents, because they share the limit of 4096 bytes and the
// rule that text which is not valid UTF-8 yields nothing.
TEST_F(SkillFileTexts, FrontMatterAndFirstContentLine)
{
    // The 4096th byte falls inside a two-byte character.
    const QByteArray cut = "---\nname: cut\n---\n" + QByteArray(4095 - 18, 'x') + "\xc3\xa9 tail";
    // The front matter takes 4 + 10 + 4 = 18 bytes and the filler 4077, so the two-byte character
    // starts at offset 4095. A head of 4096 bytes then ends in half a character and counts as
    // invalid text. If the prefix changes length, the 18 must change with it, or the case tests
    // nothing.
    ASSERT_EQ(cut.indexOf("\xc3\xa9"), 4095);
    // A long file whose first 4096 bytes are whole.
    const QByteArray long_ = "---\ndescription: long one\n---\n" + QByteArray(10000, 'y');

    struct Case {
        QByteArray content;
        FrontMatter front;
        QString firstLine;
    };
    // The rows pin less obvious rules. A repeated key takes its last value, and an unclosed block
    // still counts. Text before the first "---" line is not front matter, and "---\r" is no
    // delimiter. The first content line passes over delimiters, name and description, but not
    // other keys, so "allowed-tools: Bash" is returned. In the long file 30 bytes of front matter
    // leave 4096 - 30 = 4066 of the y characters.
    const Case cases[] = {
        {"---\nname: tidy\ndescription: \"Cleans up\"\n---\nBody\n", {"tidy", "Cleans up"}, "Body"},
        {"---\nname: a\nname: b\n---\n", {"b", std::nullopt}, ""},
        {"---\nallowed-tools: Bash\nname: x\n---\nBody", {"x", std::nullopt}, "allowed-tools: Bash"},
        {"# Review the PR\n\nSteps", {std::nullopt, std::nullopt}, "Review the PR"},
        {"\n  \t\n  ### Heading ##  \n", {std::nullopt, std::nullopt}, "Heading ##"},
        {"----\nname: early\n---\nname: inside\n---\nname: after\n", {"inside", std::nullopt}, "----"},
        {"---\nname: open\nno closing line", {"open", std::nullopt}, "no closing line"},
        {"text\n---\nname: x\n---\n", {std::nullopt, std::nullopt}, "text"},
        {"---\r\nname: win\r\n---\r\nBody\r\n", {std::nullopt, std::nullopt}, "---\r"},
        {"", {std::nullopt, std::nullopt}, ""},
        {"---\nname: bad \xff\n---\n", {std::nullopt, std::nullopt}, ""},
        {cut, {std::nullopt, std::nullopt}, ""},
        {long_, {std::nullopt, "long one"}, QString(4096 - 30, 'y')},
    };
    for (const Case& c : cases) {
        const QString path = file(c.content);
        // The failure message shows 40 bytes of the content, enough to recognise the row without
        // printing the long ones.
        EXPECT_EQ(SkillScanner::parseFrontMatter(path), c.front) << c.content.left(40).toStdString();
        EXPECT_EQ(SkillScanner::firstContentLine(path), c.firstLine) << c.content.left(40).toStdString();
    }
    // A missing file gives the same answer as an empty one, so callers need no separate existence
    // check.
    EXPECT_EQ(SkillScanner::parseFrontMatter(tempHome.path("missing.md")), FrontMatter());
    EXPECT_EQ(SkillScanner::firstContentLine(tempHome.path("missing.md")), QString());
}

TEST(SkillFileText, CommandNameAndPluginBaseName)
{
    using SkillScanner::commandName;
    // The name is the path below the command root, with slashes turned into colons and the .md
    // ending dropped.
    EXPECT_EQ(commandName("/r/commands/review/pr.md", "/r/commands"), "review:pr");
    // Both arguments are cleaned before they are compared: the "." step, the double slash and the
    // root's trailing slash leave no trace in the name.
    EXPECT_EQ(commandName("/r/commands/a/./b//c.md", "/r/commands/"), "a:b:c");
    // Just the final .md goes; cutting at the first dot would turn v1.2 into v1.
    EXPECT_EQ(commandName("/r/commands/v1.2.md", "/r/commands"), "v1.2");
    EXPECT_EQ(commandName("/r/other/x.md", "/r/commands"), std::nullopt);
    // "/r/commands.md" begins with the same characters as the root but does not lie below it, so a
    // plain prefix comparison would wrongly accept it.
    EXPECT_EQ(commandName("/r/commands.md", "/r/commands"), std::nullopt);

    using SkillScanner::pluginBaseName;
    // The base name is the first non-empty part between "@" signs: "@shop@x" gives "shop". When
    // there is no such part, as in "@", the key comes back whole.
    EXPECT_EQ(pluginBaseName("tools@shop"), "tools");
    EXPECT_EQ(pluginBaseName("tools"), "tools");
    EXPECT_EQ(pluginBaseName("@shop@x"), "shop");
    EXPECT_EQ(pluginBaseName("@"), "@");
}

// ---------------------------------------------------------------- catalogue frame

TEST(SkillCatalogue, NormalizesProjectPaths)
{
    const QString cwd = QDir::currentPath();
    // Four spellings collapse into "/a/b", blank entries vanish and the relative path is resolved
    // against the working directory. The result is sorted by character code, which puts "/B"
    // before "/a/b". The relative path comes last as long as the working directory itself sorts
    // after "/a/b", as one under /home does.
    EXPECT_EQ(SkillScanner::normalizedProjectPaths({" /a/b/ \n", "/a/b", "/a/./b", "", " \t", "/a/c/../b",
                                                    "/B", "rel/x"}),
              (QStringList{"/B", "/a/b", QDir::cleanPath(cwd + "/rel/x")}));
}

// Builds an entry with plausible fixed fields and no scope. The source path is derived from the
// name, so two calls with equal agent, kind and name give entries of the same identity, whatever
// their descriptions.
ScannedSkill entry(const char* agent, const char* kind, const char* name, const char* description = "")
{
    ScannedSkill s;
    s.agentType = agent;
    s.kind = kind;
    s.name = name;
    s.display = QStringLiteral("/") + name;
    s.description = description;
    s.invocationPrefix = "/";
    s.origin = "user";
    s.deliveryMode = "prompt";
    s.sourcePath = QStringLiteral("/x/") + name;
    return s;
}

TEST(SkillCatalogue, DeduplicatesOnIdentityKeepingTheFirst)
{
    ScannedSkill upper = entry("claude", "command", "Fix", "second");
    upper.sourcePath = "/x/fix";  // same key as the first once the name is folded
    // Differs from the first entry in scope, apart from the description that labels it, which
    // shows that scope is part of the identity.
    ScannedSkill otherScope = entry("claude", "command", "fix", "third");
    otherScope.scope = "project";
    const QList<ScannedSkill> result = SkillScanner::deduplicated(
        {entry("claude", "command", "fix", "first"), upper, otherScope, entry("claude", "skill", "fix")});
    // Four entries go in and three come out: "Fix" folds onto "fix" and is dropped. The survivors
    // keep their input order, which the indexes below rely on.
    ASSERT_EQ(result.size(), 3);
    EXPECT_EQ(result[0].description, "first");
    EXPECT_EQ(result[1].description, "third");
    EXPECT_EQ(result[2].kind, "skill");
}

TEST(SkillCatalogue, SortsByAgentThenNameIgnoringCaseThenKind)
{
    // Three spellings of "beta" compare equal without case. The command precedes the skills by
    // kind, and the two skills tie completely, so "1" before "2" also checks that the sort is
    // stable.
    QList<ScannedSkill> skills{entry("codex", "skill", "alpha"),  entry("claude", "skill", "Zeta"),
                               entry("claude", "skill", "beta", "1"), entry("claude", "command", "Beta"),
                               entry("claude", "skill", "BETA", "2"), entry("claude", "command", "alpha")};
    SkillScanner::sortCatalogue(skills);
    QStringList order;
    for (const ScannedSkill& s : skills)
        order << s.agentType + ' ' + s.kind + ' ' + s.name + s.description;
    EXPECT_EQ(order, (QStringList{"claude command alpha", "claude command Beta", "claude skill beta1",
                                  "claude skill BETA2", "claude skill Zeta", "codex skill alpha"}));
}

// ---------------------------------------------------------------- fixture home

// Both agents, user-wide and in two projects, with plug-ins.
class SkillFixture : public TempHomeTest {
protected:
    // Paths given to write are relative to the home, while the project folders lie beside it under
    // the temporary root. The expected list in CataloguesBothAgentsInOrder depends on nearly every
    // file here, including those that must leave no row, so a change here usually means a change
    // there.
    void SetUp() override
    {
        projA = tempHome.root() + "/work/alpha";
        projB = tempHome.root() + "/work/beta";
        // The local variable hides the method of the same name from its own initialiser onwards,
        // so the call needs this->.
        const QString a = this->a();
        const QString b = this->b();
        auto& h = tempHome;

        // Claude, user-wide.
        h.write(".claude/skills/tidy/SKILL.md", "---\nname:\ndescription: Tidies up\n---\n");
        // Has a name but no description. It is listed as "/Polish It" with an empty description;
        // the body text is not taken in its place.
        h.write(".claude/skills/polish/SKILL.md", "---\nname: \"Polish It\"\n---\nNot the description\n");
        // Without front matter the folder gives the name and the first content line the
        // description.
        h.write(".claude/skills/plain/SKILL.md", "Plain skill body\n");
        // A skill folder starting with a dot is left out, and so is the next folder, which has no
        // SKILL.md.
        h.write(".claude/skills/.hidden/SKILL.md", "hidden");
        QDir().mkpath(h.path(".claude/skills/empty"));
        h.write(".claude/commands/review/pr.md", "# Review the PR\n");
        // The front matter has neither name nor description, so the description falls back to the
        // first content line, here "allowed-tools: Bash" and not "Ship it".
        h.write(".claude/commands/deploy.md", "---\nallowed-tools: Bash\n---\nShip it\n");
        // This file and the next four must produce no command: readme files in either case, a
        // leading underscore, an upper-case .MD ending and a folder starting with a dot.
        h.write(".claude/commands/README.md", "readme");
        h.write(".claude/commands/readme.md", "readme");
        h.write(".claude/commands/_notes.md", "notes");
        h.write(".claude/commands/notes.MD", "notes");
        h.write(".claude/commands/.draft/hidden.md", "hidden");
        // Claude, projects: only command folders count.
        h.write(a + ".claude/commands/deploy.md", "---\ndescription: Deploy alpha\n---\n");
        h.write(a + ".claude/skills/ignored/SKILL.md", "ignored");
        h.write(b + ".claude/commands/Audit.md", "Audit beta\n");
        // Claude plug-ins: one enabled with two installations, one disabled.
        h.write(".claude/settings.json",
                R"({"enabledPlugins": {"tools@shop": true, "off@shop": false, "text@shop": "yes"}})");
        const QString tools = h.path(".claude/plugins/cache/shop/tools/1.0");
        // Of the four installations of tools@shop, the third repeats the first and the fourth
        // names a folder that is not created, so two remain: user and local. The local one's
        // projectPath has stray blanks and a slash, and must still come out as the plain path of
        // alpha. The disabled plug-in points at the same existing folder, so its absence can come
        // only from the setting.
        h.write(".claude/plugins/installed_plugins.json",
                QJsonDocument(QJsonObject{
                                  {"plugins",
                                   QJsonObject{
                                       {"tools@shop",
                                        QJsonArray{QJsonObject{{"installPath", tools}, {"scope", "user"}},
                                                   QJsonObject{{"installPath", tools},
                                                               {"scope", "local"},
                                                               {"projectPath", QString(" " + projA + "/ ")}},
                                                   QJsonObject{{"installPath", tools}, {"scope", "user"}},
                                                   QJsonObject{{"installPath", h.path(".claude/plugins/gone")}}}},
                                       {"off@shop", QJsonArray{QJsonObject{{"installPath", tools}}}}}}})
                    .toJson());
        // Plug-in entries carry the base name of their key in front, so this becomes
        // "/tools:review" and the command below "/tools:fix".
        h.write(".claude/plugins/cache/shop/tools/1.0/skills/review/SKILL.md",
                "---\ndescription: Review code\n---\n");
        h.write(".claude/plugins/cache/shop/tools/1.0/commands/fix.md", "Fix things\n");

        // Codex, user-wide.
        h.write(".codex/skills/notes/SKILL.md", "---\ndescription: Codex notes\n---\n");
        // The .system folder is scanned as a source of its own, although it starts with a dot. Its
        // entries have the origin "system_discovered" and are switched off.
        h.write(".codex/skills/.system/notes/SKILL.md", "---\ndescription: System notes\n---\n");
        // A third skill called notes. All three stay in the catalogue because they come from
        // different places.
        h.write(".agents/skills/notes/SKILL.md", "Shared notes\n");
        // Tests how lines are read: "enabled=true" without blanks and with an indent counts for
        // mk@home, while a value followed by a comment does not enable cmt@shop. The setting under
        // [other] belongs to that table, so late@shop stays off.
        h.write(".codex/config.toml",
                "model = \"x\"\n[plugins.\"kit@shop\"]\nenabled = true\n"
                "[plugins.\"off@shop\"]\nenabled = false\n"
                "[plugins.\"cmt@shop\"]\nenabled = true # on\n"
                "[plugins.\"late@shop\"]\n[other]\nenabled = true\n"
                "[plugins.\"mk@home\"]\n  enabled=true\n");
        h.write(".codex/plugins/cache/shop/kit/v1/skills/lint/SKILL.md", "Lint v1\n");
        h.write(".codex/plugins/cache/shop/kit/v1/commands/fix.md", "Fix v1\n");
        // A version folder may start with a dot, unlike a skill folder. Both versions of lint are
        // listed, with .v2 expected first.
        h.write(".codex/plugins/cache/shop/kit/.v2/skills/lint/SKILL.md", "Lint v2\n");
        // The files of the off, late and cmt plug-ins exist, so their missing rows are due to
        // config.toml and not to empty folders.
        h.write(".codex/plugins/cache/shop/off/v1/skills/off/SKILL.md", "off\n");
        h.write(".codex/plugins/cache/shop/late/v1/skills/late/SKILL.md", "late\n");
        h.write(".codex/plugins/cache/shop/cmt/v1/skills/cmt/SKILL.md", "cmt\n");
        // Home marketplace: one enabled in config.toml, one installed by default, one neither.
        h.write(".agents/plugins/marketplace.json", R"({"name": "home", "plugins": [
            {"name": "mk", "source": {"path": "./mk"}},
            {"name": "auto", "policy": {"installation": "installed_By_Default"}, "source": {"path": "kits/auto"}},
            {"name": "manual", "source": {"path": "./mk"}}]})");
        // The source "./mk" is found beside marketplace.json, whereas "kits/auto" in the next line
        // is found below the home. The entry "manual" shares the mk folder but is neither enabled
        // nor installed by default, so no "/manual:go" appears.
        h.write(".agents/plugins/mk/commands/go.md", "Go\n");
        h.write("kits/auto/skills/hello/SKILL.md", "Hello\n");
        // Codex, projects.
        h.write(a + ".agents/skills/lint/SKILL.md", "Project lint\n");
        // A project's marketplace gives its plug-ins the project scope and a key made of both
        // names, local@team. The path "tools/local" counts from the project folder.
        h.write(b + ".agents/plugins/marketplace.json", R"({"name": "team", "plugins": [
            {"name": "local", "policy": {"installation": "INSTALLED_BY_DEFAULT"}, "source": {"path": "tools/local"}}]})");
        h.write(b + "tools/local/skills/ship/SKILL.md", "Ship beta\n");
    }

    // Stores the choice in the settings the scanner reads, so it must run before the scan. Tests
    // that never call it get both agents.
    void setAgents(bool claude, bool codex)
    {
        settings->set("agentEnabled", QVariantMap{{"claude", claude}, {"codex", codex}});
    }

    // Home- and project-relative paths keep the expectations readable.
    QString shortPath(const std::optional<QString>& path) const
    {
        if (!path)
            return "-";
        QString p = *path;
        p.replace(projA, "A").replace(projB, "B").replace(tempHome.home(), "~");
        return p;
    }

    // Gives one line per entry: agent, kind, display, origin, scope, project, source key, source
    // path, description, on or off. A dash stands for an absent optional value.
    QStringList rows(const QList<ScannedSkill>& skills) const
    {
        QStringList out;
        for (const ScannedSkill& s : skills)
            out << QStringList{s.agentType, s.kind, s.display, s.origin, s.scope.value_or("-"),
                               shortPath(s.projectPath), s.sourceKey.value_or("-"), shortPath(s.sourcePath),
                               s.description, s.enabled ? "on" : "off"}
                       .join(" | ");
        return out;
    }

    // Relative to the home, for use with write, and ending in a slash so that a file name can
    // follow directly. projA and projB are the absolute forms of the same folders, without that
    // slash.
    static QString a() { return "../work/alpha/"; }
    static QString b() { return "../work/beta/"; }

    QString projA, projB;
    std::shared_ptr<Defaults> settings = Defaults::suite("com.vestibrook.settings");
};

TEST_F(SkillFixture, CataloguesBothAgentsInOrder)
{
    // The project alpha is passed twice in untidy spellings, along with blank entries. Its rows
    // must still appear once each, with the clean path.
    const QList<ScannedSkill> skills =
        SkillScanner::scanAllSkills({projB, " " + projA + "/\n", projA + "/./", "", "  "});
    // Sorted by agent, then name, then kind. The prefix plays no part: "$auto:hello" precedes
    // "/kit:fix". Codex skills start with "$", the other entries with "/". The two "/tools:fix"
    // rows name the same file and differ in scope and project, which keeps them from being merged.
    const QStringList expected{
        "claude | command | /Audit | project | project | B | claude-project | B/.claude/commands/Audit.md | Audit beta | on",
        "claude | command | /deploy | user | user | - | claude-user | ~/.claude/commands/deploy.md | allowed-tools: Bash | on",
        "claude | command | /deploy | project | project | A | claude-project | A/.claude/commands/deploy.md | Deploy alpha | on",
        "claude | skill | /plain | user | user | - | claude-user | ~/.claude/skills/plain/SKILL.md | Plain skill body | on",
        "claude | skill | /Polish It | user | user | - | claude-user | ~/.claude/skills/polish/SKILL.md |  | on",
        "claude | command | /review:pr | user | user | - | claude-user | ~/.claude/commands/review/pr.md | Review the PR | on",
        "claude | skill | /tidy | user | user | - | claude-user | ~/.claude/skills/tidy/SKILL.md | Tidies up | on",
        "claude | command | /tools:fix | plugin | user | - | tools@shop | ~/.claude/plugins/cache/shop/tools/1.0/commands/fix.md | Fix things | on",
        "claude | command | /tools:fix | plugin | local | A | tools@shop | ~/.claude/plugins/cache/shop/tools/1.0/commands/fix.md | Fix things | on",
        "claude | skill | /tools:review | plugin | user | - | tools@shop | ~/.claude/plugins/cache/shop/tools/1.0/skills/review/SKILL.md | Review code | on",
        "claude | skill | /tools:review | plugin | local | A | tools@shop | ~/.claude/plugins/cache/shop/tools/1.0/skills/review/SKILL.md | Review code | on",
        "codex | skill | $auto:hello | plugin | user | - | auto@home | ~/kits/auto/skills/hello/SKILL.md | Hello | on",
        "codex | command | /kit:fix | plugin | user | - | kit@shop | ~/.codex/plugins/cache/shop/kit/v1/commands/fix.md | Fix v1 | on",
        "codex | skill | $kit:lint | plugin | user | - | kit@shop | ~/.codex/plugins/cache/shop/kit/.v2/skills/lint/SKILL.md | Lint v2 | on",
        "codex | skill | $kit:lint | plugin | user | - | kit@shop | ~/.codex/plugins/cache/shop/kit/v1/skills/lint/SKILL.md | Lint v1 | on",
        "codex | skill | $lint | project | project | A | agents-project | A/.agents/skills/lint/SKILL.md | Project lint | on",
        "codex | skill | $local:ship | plugin | project | B | local@team | B/tools/local/skills/ship/SKILL.md | Ship beta | on",
        "codex | command | /mk:go | plugin | user | - | mk@home | ~/.agents/plugins/mk/commands/go.md | Go | on",
        "codex | skill | $notes | user | user | - | codex-user | ~/.codex/skills/notes/SKILL.md | Codex notes | on",
        "codex | skill | $notes | system_discovered | system | - | codex-system | ~/.codex/skills/.system/notes/SKILL.md | System notes | off",
        "codex | skill | $notes | user | user | - | agents-user | ~/.agents/skills/notes/SKILL.md | Shared notes | on",
    };
    EXPECT_EQ(rows(skills), expected) << rows(skills).join('\n').toStdString();

    for (const ScannedSkill& s : skills) {
        EXPECT_EQ(s.deliveryMode, "prompt");
        EXPECT_FALSE(s.interactionSchema);
        EXPECT_FALSE(s.verified);
    }
    // The JSON of one entry, whole.
    const auto projectDeploy = std::find_if(skills.begin(), skills.end(), [](const ScannedSkill& s) {
        // Two entries are displayed as "/deploy", so the origin is needed to pick the one from the
        // project.
        return s.display == "/deploy" && s.origin == "project";
    });
    ASSERT_NE(projectDeploy, skills.end());
    // Compares the whole object, so an additional key fails as well. The unset interaction schema
    // must therefore be left out and not written as null.
    EXPECT_EQ(projectDeploy->toJson(),
              (QJsonObject{{"name", "deploy"},
                           {"display", "/deploy"},
                           {"description", "Deploy alpha"},
                           {"agent_type", "claude"},
                           {"kind", "command"},
                           {"invocation_prefix", "/"},
                           {"origin", "project"},
                           {"scope", "project"},
                           {"project_path", projA},
                           {"source_key", "claude-project"},
                           {"source_path", QString(projA + "/.claude/commands/deploy.md")},
                           {"delivery_mode", "prompt"},
                           {"enabled", true},
                           {"verified", false}}));
}

TEST_F(SkillFixture, FollowsTheEnabledAgents)
{
    setAgents(false, false);
    EXPECT_TRUE(SkillScanner::scanAllSkills({projA, projB}).isEmpty());

    setAgents(false, true);
    const QList<ScannedSkill> codexOnly = SkillScanner::scanAllSkills({projA, projB});
    // Without this check an empty result would pass the loop below unnoticed. The same holds for
    // the Claude part.
    EXPECT_FALSE(codexOnly.isEmpty());
    for (const ScannedSkill& s : codexOnly)
        EXPECT_EQ(s.agentType, "codex");

    setAgents(true, false);
    // No project paths are passed, so no entry may have the origin "project".
    const QList<ScannedSkill> claudeOnly = SkillScanner::scanAllSkills({});
    EXPECT_FALSE(claudeOnly.isEmpty());
    for (const ScannedSkill& s : claudeOnly) {
        EXPECT_EQ(s.agentType, "claude");
        EXPECT_NE(s.origin, "project");
    }
}

// With the home as a project, ~/.claude/commands is both the user folder and the project's folder.
// The source path is the same, but the scope differs, so deduplication keeps both.
TEST_F(SkillFixture, HomeAsAProjectListsUserCommandsTwice)
{
    setAgents(true, false);
    const QList<ScannedSkill> skills = SkillScanner::scanAllSkills({tempHome.home()});
    const auto count = std::count_if(skills.begin(), skills.end(),
                                     [](const ScannedSkill& s) { return s.display == "/review:pr"; });
    EXPECT_EQ(count, 2);
}

TEST_F(SkillFixture, NoEnabledClaudePluginsMeansNoPluginEntries)
{
    // Replaces the fixture's settings while installed_plugins.json still lists the plug-in: being
    // installed is not enough. Codex is switched off below because its own plug-ins would fail the
    // loop.
    tempHome.write(".claude/settings.json", R"({"enabledPlugins": {"tools@shop": false}})");
    setAgents(true, false);
    for (const ScannedSkill& s : SkillScanner::scanAllSkills({}))
        EXPECT_NE(s.origin, "plugin") << s.display.toStdString();
}

TEST_F(SkillFixture, MarketplacePathsDoNotDependOnTheWorkingDirectory)
{
    // The same relative path exists under the app's working directory: it must not win.
    tempHome.write("../cwd/tools/local/skills/trap/SKILL.md", "Trap\n");
    // The working directory belongs to the whole process. It is put back right after the scan,
    // before any expectation, so that later tests start from the usual place.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tempHome.root() + "/cwd"));
    setAgents(false, true);
    const QList<ScannedSkill> skills = SkillScanner::scanAllSkills({projB});
    QDir::setCurrent(previous);
    QStringList displays;
    for (const ScannedSkill& s : skills)
        displays << s.display;
    EXPECT_TRUE(displays.contains("$local:ship"));
    EXPECT_FALSE(displays.contains("$local:trap"));
}

// ---------------------------------------------------------------- hostile fixture

class HostileSkillFixture : public SkillFixture {
protected:
    // Runs after a failed assertion too, so a locked folder is reopened however the test ends.
    void TearDown() override
    {
        // Give the temporary directory back its permissions so that it can be removed.
        for (const QString& folder : lockedFolders)
            ::chmod(QFile::encodeName(folder).constData(), 0755);
    }
    QStringList lockedFolders;
};

TEST_F(HostileSkillFixture, ReadsNothingOutsideAndSurvivesBadFiles)
{
    // The fixture's SetUp has already filled the home; what follows replaces its configuration
    // files or adds to them. Each file outside holds the same marker word, so a description
    // containing it shows that the scanner read beyond its folders.
    auto& h = tempHome;
    const QString outside = h.root() + "/outside";
    const QString secret = "TOPSECRET";
    h.write("../outside/secret.md", secret.toUtf8() + "\n");
    h.write("../outside/skills/stolen/SKILL.md", secret.toUtf8() + "\n");
    h.write("../outside/commands/stolen.md", secret.toUtf8() + "\n");
    h.write("../outside/shop/evil/v1/skills/stolen/SKILL.md", secret.toUtf8() + "\n");

    // Project files linked out of the project.
    QFile::link(outside + "/secret.md", projA + "/.claude/commands/leak.md");
    QFile::link(outside + "/skills/stolen", projA + "/.agents/skills/stolen");
    QFile::link(outside + "/commands", projB + "/.claude/commands/linked");
    // Claude plug-in installations outside the plugins folder, by ".." and by symlink.
    QDir().mkpath(h.path(".claude/plugins/cache/shop"));
    // The installation path itself lies inside the plug-ins folder and leaves it only through this
    // link, so comparing path text would not notice.
    QFile::link(outside, h.path(".claude/plugins/cache/shop/evil"));
    h.write(".claude/settings.json", R"({"enabledPlugins": {"evil@shop": true, "dots@shop": true}})");
    h.write(".claude/plugins/installed_plugins.json",
            QJsonDocument(QJsonObject{
                              {"plugins",
                               QJsonObject{{"evil@shop", QJsonArray{QJsonObject{
                                                             {"installPath", h.path(".claude/plugins/cache/shop/evil")}}}},
                                           {"dots@shop", QJsonArray{QJsonObject{
                                                             {"installPath", h.path(".claude/plugins/../../../outside")}}}}}}})
                .toJson());
    // Codex: a cache key climbing out of the cache, a linked copy, marketplace paths leaving their tree.
    h.write(".codex/config.toml",
            "[plugins.\"evil@../../../../outside/shop\"]\nenabled = true\n[plugins.\"kit@shop\"]\nenabled = true\n");
    QFile::link(outside + "/shop/evil/v1", h.path(".codex/plugins/cache/shop/kit/linked"));
    // Two ways out of the tree: a relative path that climbs and an absolute one. Both entries are
    // installed by default, so only the check of their location can keep them out.
    h.write(".agents/plugins/marketplace.json",
            (R"({"name": "home", "plugins": [
                {"name": "up", "policy": {"installation": "INSTALLED_BY_DEFAULT"}, "source": {"path": "../../../outside"}},
                {"name": "abs", "policy": {"installation": "INSTALLED_BY_DEFAULT"}, "source": {"path": ")" + outside +
             R"("}}]})")
                .toUtf8());
    // The climbing entry stands beside the valid one, and "$local:ship" is still expected: one bad
    // entry must not cost the rest of the file.
    h.write(b() + ".agents/plugins/marketplace.json",
            R"({"name": "team", "plugins": [{"name": "up", "policy": {"installation": "INSTALLED_BY_DEFAULT"},
                "source": {"path": "../../../../outside"}},
                {"name": "local", "policy": {"installation": "INSTALLED_BY_DEFAULT"}, "source": {"path": "tools/local"}}]})");

    // A huge (sparse) skill file: only its head is read.
    const QString huge = h.write(".claude/skills/huge/SKILL.md", "---\ndescription: Huge one\n---\n");
    // 2 << 30 is 2147483648, one more than a signed 32-bit integer holds, hence the cast. The file
    // has that length but occupies hardly any disk space.
    ASSERT_TRUE(QFile(huge).resize(qint64(2) << 30));
    // Invalid text and JSON, a FIFO named like a command, a folder we may not read.
    h.write(".claude/skills/binary/SKILL.md", "\xff\xfe\x00garbage");
    // The byte 0xC3 opens a two-byte character that the newline does not complete, so the text is
    // invalid. The skill is still listed under its folder name, with no description.
    h.write(".codex/skills/.system/broken/SKILL.md", "---\ndescription: \xc3\n---\n");
    h.write(a() + ".agents/plugins/marketplace.json", "{not json");
    const QString projC = h.root() + "/work/gamma";
    // Valid JSON at the start, then zero bytes up to 2 GiB and no closing bracket. The project has
    // no other content, so it tests just that the scan gets past the file.
    const QString hugeJson = h.write("../work/gamma/.agents/plugins/marketplace.json", R"({"name": "big", "plugins": [)");
    ASSERT_TRUE(QFile(hugeJson).resize(qint64(2) << 30));
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a scan that
    // did so would hang. The command is dropped, while the skill folder with a FIFO below stays
    // listed with an empty description.
    ASSERT_EQ(::mkfifo(QFile::encodeName(h.path(".claude/commands/pipe.md")).constData(), 0600), 0);
    QDir().mkpath(h.path(".codex/skills/fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(h.path(".codex/skills/fifo/SKILL.md")).constData(), 0600), 0);
    h.write(".claude/commands/private/hidden.md", "private\n");
    // Noted before the permissions are taken away, so that TearDown knows the folder even if the
    // next assertion fails. The file inside had to be written earlier still.
    lockedFolders << h.path(".claude/commands/private");
    ASSERT_EQ(::chmod(QFile::encodeName(lockedFolders.last()).constData(), 0), 0);

    const QList<ScannedSkill> skills = SkillScanner::scanAllSkills({projA, projB, projC});

    QStringList displays;
    for (const ScannedSkill& s : skills) {
        displays << s.display;
        EXPECT_FALSE(s.description.contains(secret)) << s.display.toStdString();
        EXPECT_FALSE(s.sourcePath->contains("outside")) << s.sourcePath->toStdString();
        EXPECT_FALSE(s.sourcePath->contains("/linked/")) << s.sourcePath->toStdString();
        // Resolves links, so an entry whose path looks local but whose file lies outside is caught
        // as well.
        const QString resolved = QFileInfo(*s.sourcePath).canonicalFilePath();
        EXPECT_FALSE(resolved.startsWith(outside)) << resolved.toStdString();
    }
    // The sound parts of the catalogue are still there.
    for (const char* display : {"/review:pr", "/deploy", "/tidy", "$notes", "$lint", "$kit:lint", "/kit:fix",
                                "$local:ship", "/huge"})
        EXPECT_TRUE(displays.contains(display)) << display;
    // Expects a display that is in the list, since the found entry is read at once.
    const auto find = [&](const char* display) {
        return *std::find_if(skills.begin(), skills.end(), [&](const ScannedSkill& s) { return s.display == display; });
    };
    EXPECT_EQ(find("/huge").description, "Huge one");
    EXPECT_EQ(find("/binary").description, "");
    EXPECT_EQ(find("$broken").description, "");
    EXPECT_EQ(find("$fifo").description, "");
    EXPECT_FALSE(displays.contains("/pipe"));
    EXPECT_FALSE(displays.contains("/stolen"));
    EXPECT_FALSE(displays.contains("$stolen"));
    if (::geteuid() != 0) {  // root reads through the missing permissions
        EXPECT_FALSE(displays.contains("/private:hidden"));
    }
}

}  // namespace
