#include "platform/HostApplications.h"

#include <QHash>

#include <initializer_list>

namespace HostApplications {
namespace {

struct Row {
    const char* displayName;
    Kind kind;
    std::initializer_list<const char*> names;
};

// Display names follow what each application calls itself on macOS where it exists there,
// so that a host found on either system reads the same on the phone.
const Row kRows[] = {
    // macOS
    {"Terminal", Kind::terminal, {"Terminal"}},
    {"iTerm2", Kind::terminal, {"iTerm2"}},
    // both
    {"Ghostty", Kind::terminal, {"ghostty", "Ghostty"}},
    {"WezTerm", Kind::terminal, {"wezterm-gui", "wezterm"}},
    {"kitty", Kind::terminal, {"kitty"}},
    {"Alacritty", Kind::terminal, {"alacritty", "Alacritty"}},
    {"Warp", Kind::terminal, {"warp-terminal", "Warp"}},
    {"Hyper", Kind::terminal, {"hyper", "Hyper"}},
    {"Tabby", Kind::terminal, {"tabby", "Tabby"}},
    // Linux
    {"GNOME Terminal", Kind::terminal, {"gnome-terminal-server", "gnome-terminal-", "gnome-terminal"}},
    {"Console", Kind::terminal, {"kgx"}},
    {"Ptyxis", Kind::terminal, {"ptyxis"}},
    {"Konsole", Kind::terminal, {"konsole"}},
    {"Xfce Terminal", Kind::terminal, {"xfce4-terminal"}},
    {"MATE Terminal", Kind::terminal, {"mate-terminal"}},
    {"LXTerminal", Kind::terminal, {"lxterminal"}},
    {"QTerminal", Kind::terminal, {"qterminal"}},
    {"Tilix", Kind::terminal, {"tilix"}},
    {"Terminator", Kind::terminal, {"terminator"}},
    {"Terminology", Kind::terminal, {"terminology"}},
    {"Guake", Kind::terminal, {"guake"}},
    {"Yakuake", Kind::terminal, {"yakuake"}},
    {"Tilda", Kind::terminal, {"tilda"}},
    {"Sakura", Kind::terminal, {"sakura"}},
    {"Black Box", Kind::terminal, {"blackbox"}},
    {"foot", Kind::terminal, {"foot", "footclient"}},
    {"XTerm", Kind::terminal, {"xterm", "uxterm"}},
    {"URxvt", Kind::terminal, {"urxvt", "urxvtd", "rxvt"}},
    {"st", Kind::terminal, {"st"}},
    // editors with a built-in terminal (the terminal's shell is a child of the editor)
    {"Code", Kind::editor, {"code", "Code", "code-oss"}},
    {"VSCodium", Kind::editor, {"codium", "VSCodium"}},
    {"Cursor", Kind::editor, {"cursor", "Cursor"}},
    {"Windsurf", Kind::editor, {"windsurf", "Windsurf"}},
    {"Zed", Kind::editor, {"zed", "zed-editor", "Zed"}},
    {"IntelliJ IDEA", Kind::editor, {"idea"}},
    {"PyCharm", Kind::editor, {"pycharm"}},
    {"WebStorm", Kind::editor, {"webstorm"}},
    {"GoLand", Kind::editor, {"goland"}},
    {"CLion", Kind::editor, {"clion"}},
    {"Rider", Kind::editor, {"rider"}},
    {"PhpStorm", Kind::editor, {"phpstorm"}},
    {"RubyMine", Kind::editor, {"rubymine"}},
    // multiplexers: the server process is the agent's ancestor, its clients sit in terminals
    {"tmux", Kind::multiplexer, {"tmux: server"}},
};

const QHash<QString, Host>& table()
{
    static const QHash<QString, Host> hosts = [] {
        QHash<QString, Host> map;
        for (const Row& row : kRows)
            for (const char* name : row.names)
                map.insert(QLatin1String(name), Host{QLatin1String(row.displayName), row.kind});
        return map;
    }();
    return hosts;
}

}  // namespace

std::optional<Host> lookup(const QString& processName)
{
    const auto& hosts = table();
    const auto it = hosts.constFind(processName);
    if (it == hosts.cend())
        return std::nullopt;
    return *it;
}

}  // namespace HostApplications
