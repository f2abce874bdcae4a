// Claude Code: the hook events and the status-line wrapper in ~/.claude/settings.json.

#include "agents/HookInstaller.h"

#include "agents/HookInstallerPrivate.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace HookInstaller {

// Keeps Claude Code's settings pointing at the app's scripts. installClaudeCodeHooks does all its
// work in one editJSONObject callback: it clears outdated entries, merges this table into "hooks",
// then sets or wraps the top-level "statusLine", so the file changes in a single write or not at
// all. Events that wait for an answer have a script and a long time-out of their own, and the
// others share hook.sh. The Factory Droid table is derived from this one.
QList<GroupedHookEvent> claudeHookEvents()
{
    const QString hook = hookScriptPath();
    return {
        {QStringLiteral("UserPromptSubmit"), hook, false, std::nullopt},
        {QStringLiteral("Stop"), hook, false, std::nullopt},
        {QStringLiteral("Notification"), hook, false, std::nullopt},
        {QStringLiteral("PermissionRequest"), permissionRequestHookScriptPath(), true, 86400},
        {QStringLiteral("SessionStart"), hook, false, std::nullopt},
        {QStringLiteral("SessionEnd"), hook, false, std::nullopt},
        {QStringLiteral("PreToolUse"), preToolUseHookScriptPath(), true, 3600},
        {QStringLiteral("PostToolUse"), hook, true, std::nullopt},
        {QStringLiteral("PreCompact"), hook, false, std::nullopt},
        {QStringLiteral("SubagentStart"), hook, false, std::nullopt},
        {QStringLiteral("SubagentStop"), hook, false, std::nullopt},
    };
}

namespace {

// Earlier installations ran the generic hook.sh for these two events; they have scripts of their own.
bool isGenericHookForOwnScriptEvent(const GroupedHookEvent& event, const QString& command)
{
    // For other events, such as Stop, hook.sh is the right script and must stay.
    if (event.event != QLatin1String("PreToolUse") && event.event != QLatin1String("PermissionRequest"))
        return false;
    return command.contains(QLatin1String("hook.sh")) && !command.contains(QLatin1String("pretooluse")) &&
           !command.contains(QLatin1String("permrequest"));
}

// A "StatusLine" event is not one Claude Code knows; earlier installations put the
// wrapper there. The app's entries go; a user's entry stays, and so does its group.
void removeStaleStatusLineEvent(QJsonObject& hooks)
{
    const QJsonValue value = hooks.value(QLatin1String("StatusLine"));
    if (!value.isArray())
        return;
    const QJsonArray kept = detail::withoutEntries(value.toArray(), detail::isAppCommand);
    // An event left without groups is removed rather than stored as an empty array.
    if (kept.isEmpty())
        hooks.remove(QStringLiteral("StatusLine"));
    else
        hooks.insert(QStringLiteral("StatusLine"), kept);
}

// Leaves one of three results: the app's own status line when none is set, the user's command
// wrapped, or the setting unchanged.
void wrapStatusLine(QJsonObject& settings)
{
    const QJsonValue value = settings.value(QLatin1String("statusLine"));
    // Only a missing member counts as unset. An explicit null goes on to the type test below and
    // stays as it is.
    if (value.isUndefined()) {
        settings.insert(QStringLiteral("statusLine"), QJsonObject{{QStringLiteral("command"), statusLineHookScriptPath()},
                                                                  {QStringLiteral("padding"), 0},
                                                                  {QStringLiteral("type"), QStringLiteral("command")}});
        return;
    }
    QJsonObject statusLine = value.toObject();
    const QJsonValue command = statusLine.value(QLatin1String("command"));
    // The name test keeps a second start from wrapping the wrapper again.
    if (!value.isObject() || !command.isString() || command.toString().contains(QLatin1String("statusline-hook.sh")))
        return;
    // The wrapper runs the user's command through the shell, as Claude Code itself would.
    const QString wrapped = QStringLiteral("VESTIBROOK_STATUSLINE_ORIG=") + detail::shellSingleQuoted(command.toString()) +
                            QLatin1Char(' ') + statusLineHookScriptPath();
    // With the command "date +%H" the result is VESTIBROOK_STATUSLINE_ORIG='date +%H' followed by
    // the script's path. The user's other members, such as padding, stay.
    statusLine.insert(QStringLiteral("command"), wrapped);
    settings.insert(QStringLiteral("statusLine"), statusLine);
}

}  // namespace

bool installClaudeCodeHooks()
{
    const QString path = Paths::home(QStringLiteral(".claude/settings.json"));
    const bool registered = editJSONObject(path, true, [&](const QJsonObject& original) -> std::optional<QJsonObject> {
        auto hooks = detail::hooksObject(original, path);
        if (!hooks)
            return std::nullopt;
        removeStaleStatusLineEvent(*hooks);
        detail::GroupedEventRules rules;
        rules.raiseTimeouts = true;
        rules.isStaleAppEntry = isGenericHookForOwnScriptEvent;
        detail::mergeGroupedEvents(*hooks, claudeHookEvents(), rules, path);
        QJsonObject settings = original;
        // Inserting stores a copy, so all changes to `hooks` must come before this line.
        settings.insert(QStringLiteral("hooks"), *hooks);
        // Works on `settings` because "statusLine" sits beside "hooks", not inside it.
        wrapStatusLine(settings);
        return settings;
    });
    if (!registered)
        return false;
    Log::console(lcAgents, "HookInstaller", QStringLiteral("Claude Code hooks registered"));
    return true;
}

}  // namespace HookInstaller
