#pragma once

#include <QString>
#include <optional>

/// Every fixed location the app reads or writes is reached through here, so that
/// tests can point the roots (home, temporary folder, XDG folders) at a fresh directory.
namespace Paths {

struct Roots {
    QString home;        ///< the user's home folder
    QString temp;        ///< the shared temporary folder ($TMPDIR, else "/tmp")
    QString configHome;  ///< XDG config folder (~/.config)
    QString dataHome;    ///< XDG data folder (~/.local/share)
    /// Upward searches (for a git checkout) never climb into this folder, as they never climb
    /// into home; empty outside tests, which set it to their temporary root.
    QString ceiling{};
    /// The user's own runtime folder ($XDG_RUNTIME_DIR); empty when there is none.
    QString runtime{};
    /// XDG cache folder ($XDG_CACHE_HOME); empty means ~/.cache.
    QString cache{};
    /// The folder of the app's own programs (the hook helper is installed from there); empty
    /// means the running program's own folder.
    QString programs{};
};

/// The roots of the running process: taken from the environment on first use.
[[nodiscard]] Roots roots();
/// Replaces the roots (tests point them at a temporary directory).
void setRoots(const Roots& roots);
/// Goes back to the roots of the environment.
void resetRoots();

[[nodiscard]] QString home();
/// `relative` inside the home folder ("~/.claude/projects" is home(".claude/projects")).
[[nodiscard]] QString home(const QString& relative);
[[nodiscard]] QString temp();
[[nodiscard]] QString configHome();
[[nodiscard]] QString dataHome();

/// "~" expanded against home(), ".", ".." and repeated or trailing "/" resolved; empty stays empty.
[[nodiscard]] QString standardized(const QString& path);

/// ~/.vestibrook: the hook folder and the app's own small files.
[[nodiscard]] QString hookDir();

/// One of the programs built with the app ("vestibrook-hook"), in the programs folder.
[[nodiscard]] QString programFile(const QString& name);

/// The private runtime directory: "vestibrook" in the user's own runtime folder where there
/// is one, else /tmp/vestibrook-<uid>/ (the place older hook scripts know), else "vestibrook"
/// in the user's cache folder, which no other user can create first. Created 0700 when
/// missing and used only while it is a real directory owned by this user with no group or
/// other access, and short enough to hold a socket. Absent (and logged once) when none can
/// be made safe.
[[nodiscard]] std::optional<QString> runtimeDir();
/// /tmp/vestibrook-<uid>: the runtime directory where the user has no runtime folder of their own.
[[nodiscard]] QString sharedRuntimeDir();
/// Why the last look for the runtime directory found none ("<path>: <reason>", one per place
/// tried); empty when it was usable.
[[nodiscard]] QString runtimeDirProblem();

/// A file of the private runtime directory ("vestibrook.sock", "vb-debug.log", ...);
/// absent when the directory is unusable.
[[nodiscard]] std::optional<QString> runtimeFile(const QString& name);

}  // namespace Paths
