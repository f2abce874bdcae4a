#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

/// Connects the coding agents to the app: writes the hook scripts into ~/.vestibrook and
/// registers them (or a plug-in) in each agent's own configuration. Stateless; everything
/// runs synchronously on the calling thread.
///
/// Configuration files of the agents are replaced atomically (a symbolic link keeps
/// pointing at its target, which gets the new content); entries the app did not write
/// are never removed; a file that cannot be read as a JSON object is logged and left as it is.
namespace HookInstaller {

// ---- The whole installation, once per start of the app ---------------------------------

/// Runs the steps below in order (the helper, then the scripts that run it, then the
/// configuration that names them), each whatever the others did, then logs
/// "[HookInstaller] Hook registration complete", or, when a step failed, which ones did
/// (each failure's reason is logged by the step itself, before).
void installAll();

// ---- The compiled hook helper (copied before the scripts that run it) --------------------

/// Copies the helper program built with the app ("vestibrook-hook" in the programs folder of
/// `Paths`) into the hook folder (mode 0755). Without one there, an earlier copy is removed and
/// the scripts run their Python code. False when the copy could not be written.
bool installHookHelper();

// Each step returns false when it failed (logged); an agent that is not installed is no failure.

// ---- Steps 1-6: the scripts in the hook folder (mode 0755, rewritten every time) ---------

bool installHookScript();
bool installPreToolUseHookScript();
bool installPermissionRequestHookScript();
bool installStatusLineHookScript();
bool installCodexPermissionHookScript();
bool installGeminiPermissionHookScript();

// ---- Steps 7-15: the agents ----------------------------------------------------------------

bool installClaudeCodeHooks();    ///< ~/.claude/settings.json: eleven events and the status line
bool disableCodexHooks();         ///< takes the app's entries out of ~/.codex/hooks.json
bool installGeminiHooks();        ///< ~/.gemini/settings.json, when ~/.gemini exists
bool installOpenCodePlugin();     ///< ~/.config/opencode/plugins/vestibrook.js
bool installCursorHooks();        ///< ~/.cursor/hooks.json, when ~/.cursor exists
bool installWindsurfHooks();      ///< ~/.codeium/hooks.json, when ~/.codeium exists
bool installCopilotShim();        ///< copilot-hook.sh and ~/.copilot/session-state
bool installKiroHook();           ///< ~/.kiro/hooks/vestibrook.kiro.hook, when ~/.kiro exists
bool installFactoryDroidHooks();  ///< ~/.factory/settings.json, when ~/.factory exists

// ---- Locations -------------------------------------------------------------------------

[[nodiscard]] QString hookHelperPath();
[[nodiscard]] QString hookScriptPath();
[[nodiscard]] QString preToolUseHookScriptPath();
[[nodiscard]] QString permissionRequestHookScriptPath();
[[nodiscard]] QString statusLineHookScriptPath();
[[nodiscard]] QString codexPermissionHookScriptPath();
[[nodiscard]] QString geminiPermissionHookScriptPath();
[[nodiscard]] QString copilotHookScriptPath();
[[nodiscard]] QString kiroHookFilePath();
[[nodiscard]] QString openCodePluginPath();

// ---- Event tables ----------------------------------------------------------------------

/// One event of an agent whose hooks come in groups ({"hooks": [entries], "matcher"?}).
struct GroupedHookEvent {
    QString event;
    QString scriptPath;
    bool matchAll = false;       ///< the group gets "matcher": "*"
    std::optional<int> timeout;  ///< the entry's "timeout"

    bool operator==(const GroupedHookEvent&) const = default;
};

[[nodiscard]] QList<GroupedHookEvent> claudeHookEvents();
[[nodiscard]] QList<GroupedHookEvent> geminiHookEvents();
[[nodiscard]] QList<GroupedHookEvent> factoryHookEvents();
/// Events of the agents with flat entries ({"command": ...}); every one runs hook.sh.
[[nodiscard]] QStringList cursorHookEvents();
[[nodiscard]] QStringList windsurfHookEvents();

// ---- Script texts ----------------------------------------------------------------------

/// A script or plug-in as written out: the built-in text with the shared hook code and the
/// absolute paths of the private runtime folder and of the hook helper filled in. `name` is
/// its file name in scripts/ ("hook.sh", "vestibrook.js", ...).
[[nodiscard]] QByteArray scriptText(const QString& name);

// ---- Configuration editing -------------------------------------------------------------

/// Creates the folder that holds `path`, with every missing parent; failures are ignored.
void ensureParentDirectory(const QString& path);

/// The file's top-level JSON object. A missing file gives an empty object with
/// `createIfMissing` (its folder is created), else nothing. A file that cannot be read,
/// is not JSON or not an object gives nothing and a log line.
[[nodiscard]] std::optional<QJsonObject> readJSONObject(const QString& path, bool createIfMissing);

/// Reads the file's object, hands it to `edit` and writes back what `edit` returns when that
/// differs (or when the file was missing and `createIfMissing`), so that nothing another program
/// writes in between is lost: when the file changed after it was read, it is read and edited
/// again. `edit` returns nothing to leave the file alone. False when the file could not be read
/// or written, or `edit` returned nothing; true for a missing file without `createIfMissing`.
bool editJSONObject(const QString& path, bool createIfMissing,
                    const std::function<std::optional<QJsonObject>(const QJsonObject& original)>& edit);

/// Replaces the file's content with `object`, pretty-printed with sorted keys, atomically;
/// a symbolic link is followed and its target replaced. Returns false (logged) on failure.
bool writeJSONObject(const QString& path, const QJsonObject& object);

/// Whether some group's "hooks" holds an entry whose command contains `marker`
/// ("vestibrook" when empty). Installers pass the absolute path of their script.
[[nodiscard]] bool hasVestibrookHook(const QJsonArray& groups, const QString& marker = {});

/// Takes the app's entries out of every event of a hooks file; a group left without
/// entries goes, and so does an event left without groups. A missing or unreadable file,
/// one without a "hooks" object, or one holding none of the app's entries is not written.
/// Returns false when the file exists but could not be read or written.
bool removeVestibrookHooks(const QString& path);

}  // namespace HookInstaller
