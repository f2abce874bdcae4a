/*
 * Builds AppleScript source out of line fragments. The walk helpers supply the loops over windows,
 * tabs and sessions, while the public functions supply what happens on a match and what is
 * returned without one. Scripts without parameters are assembled once, on first call, in
 * function-local statics whose initialisation C++ makes thread-safe, and are handed out by
 * reference. Targets and payloads reach those scripts through argv at run time, so they need no
 * AppleScript quoting; supersetFocusedKey is the exception, as it joins its argument into the
 * source.
 */
#include "terminal/TerminalScripts.h"

#include <QStringList>

namespace TerminalScripts {
namespace {

// Puts a newline between lines but none after the last, which is why callers add one wherever two
// fragments meet. An empty last element therefore leaves the result ending in a newline.
QString lines(std::initializer_list<const char*> list)
{
    QStringList result;
    for (const char* line : list)
        result.append(QString::fromUtf8(line));
    return result.join(QLatin1Char('\n'));
}

// Both Terminal scripts walk the tabs the same way and differ only in what a matching tab gets.
QString terminalTabWalk(const char* onMatch, const char* noMatch)
{
    // The target may come with or without its /dev/ prefix: "ttys003" matches a tab on
    // "/dev/ttys003" through the second comparison, the full path through the first. The try block
    // lets the walk pass over a tab whose tty cannot be read. onMatch sits inside that block and
    // has to return by itself, or the loop goes on and ends in noMatch.
    return lines({"on run argv",
                  "  set targetTTY to item 1 of argv",
                  "  tell application \"Terminal\"",
                  "    repeat with w in windows",
                  "      repeat with t in tabs of w",
                  "        try",
                  "          set tabTTY to (tty of t as text)",
                  "          if tabTTY is equal to targetTTY or tabTTY is equal to (\"/dev/\" & targetTTY) then"})
           + QLatin1Char('\n') + QString::fromUtf8(onMatch) + QLatin1Char('\n')
           + lines({"          end if",
                    "        end try",
                    "      end repeat",
                    "    end repeat",
                    "  end tell"})
           + QLatin1Char('\n') + QString::fromUtf8(noMatch) + QStringLiteral("\nend run");
}

// The same walk one level deeper, since an iTerm2 tab can hold several sessions. The header has to
// open the run handler and set targetTTY, because its callers take different numbers of arguments;
// the closing "end run" is added here.
QString iTermSessionWalk(const char* header, const char* onMatch, const char* noMatch)
{
    return QString::fromUtf8(header) + QLatin1Char('\n')
           + lines({"  tell application \"iTerm2\"",
                    "    repeat with w in windows",
                    "      repeat with t in tabs of w",
                    "        repeat with s in sessions of t",
                    "          try",
                    "            set sessionTTY to (tty of s as text)",
                    "            if sessionTTY is equal to targetTTY or sessionTTY is equal to (\"/dev/\" & targetTTY) then"})
           + QLatin1Char('\n') + QString::fromUtf8(onMatch) + QLatin1Char('\n')
           + lines({"            end if",
                    "          end try",
                    "        end repeat",
                    "      end repeat",
                    "    end repeat",
                    "  end tell"})
           + QLatin1Char('\n') + QString::fromUtf8(noMatch) + QStringLiteral("\nend run");
}

// A handler that stands after the run handler in the finished script. A non-empty controlAction
// wins over the key name; without one, "enter" and "escape" are the names that send something, and
// another name does nothing.
QString ghosttyControlKeyHandler()
{
    return lines({"on sendControlKey(controlKey, controlAction, term)",
                  "  tell application \"Ghostty\"",
                  "    if controlAction is not \"\" then",
                  "      perform action controlAction on term",
                  "    else if controlKey is \"enter\" then",
                  "      send key \"enter\" to term",
                  "    else if controlKey is \"escape\" then",
                  "      send key \"escape\" to term",
                  "    end if",
                  "  end tell",
                  "end sendControlKey"});
}

// The literal first, then, a moment later, the control key: the lines both input scripts share.
QString ghosttyTypeIntoTerm(const QString& indent)
{
    // The delay applies just when a control key follows, so that the text arrives before it.
    // controlAction is looked at only inside that branch: an action with an empty controlKey has
    // no effect. "my" is needed because these lines run inside a tell block, where a plain call
    // would be addressed to Ghostty instead of the script's own handler.
    QStringList typed{QStringLiteral("if payload is not \"\" then input text payload to term"),
                      QStringLiteral("if controlKey is not \"\" then"), QStringLiteral("  delay 0.18"),
                      QStringLiteral("  my sendControlKey(controlKey, controlAction, term)"), QStringLiteral("end if")};
    // The indent only keeps the generated script readable; AppleScript gives it no meaning.
    for (QString& line : typed)
        line.prepend(indent);
    return typed.join(QLatin1Char('\n'));
}

// The two fragments depend on each other: targetLine sets the variable that matchLine compares
// with, and matchLine must leave its result in "matches". Text is typed only for exactly one
// match, so two terminals open in the same directory give "MATCHES 2" and neither receives input.
QString ghosttyMatchingInput(const char* targetLine, const char* matchLine)
{
    return lines({"on run argv"}) + QLatin1Char('\n') + QString::fromUtf8(targetLine) + QLatin1Char('\n')
           + lines({"  set payload to item 2 of argv",
                    "  set controlKey to item 3 of argv",
                    "  set controlAction to item 4 of argv",
                    "  tell application \"Ghostty\""})
           + QLatin1Char('\n') + QString::fromUtf8(matchLine) + QLatin1Char('\n')
           + lines({"    if (count of matches) is 1 then",
                    "      set term to item 1 of matches",
                    "      focus term"})
           + QLatin1Char('\n') + ghosttyTypeIntoTerm(QStringLiteral("      ")) + QLatin1Char('\n')
           + lines({"      return \"OK\"",
                    "    end if",
                    "    return \"MATCHES \" & (count of matches)",
                    "  end tell",
                    "end run",
                    ""})
           + QLatin1Char('\n') + ghosttyControlKeyHandler();
}

}  // namespace

const QString& terminalSelectTab()
{
    // The window is made visible and the tab selected before the window is moved to the front, so
    // the right tab is showing when Terminal activates. The return ends the walk at the first
    // match.
    static const QString script = terminalTabWalk("            set visible of w to true\n"
                                                  "            set selected tab of w to t\n"
                                                  "            set index of w to 1\n"
                                                  "            activate\n"
                                                  "            tell application \"System Events\"\n"
                                                  "              set frontmost of process \"Terminal\" to true\n"
                                                  "            end tell\n"
                                                  "            return \"OK\"",
                                                  "  return \"NO_MATCH\"");
    return script;
}

const QString& terminalContents()
{
    // An empty answer stands both for a tab with no text and for no matching tab; the caller
    // cannot tell them apart.
    static const QString script = terminalTabWalk("            return contents of t", "  return \"\"");
    return script;
}

const QString& iTermWrite()
{
    // "write text" ends with a newline unless told otherwise. With "newline false" the session
    // gets exactly the payload, so a prompt is submitted only if the payload carries its own
    // Return.
    static const QString script = iTermSessionWalk("on run argv\n"
                                                   "  set targetTTY to item 1 of argv\n"
                                                   "  set payload to item 2 of argv",
                                                   "              tell s to write text payload newline false\n"
                                                   "              return \"OK\"",
                                                   "  return \"NO_MATCH\"");
    return script;
}

const QString& iTermContents()
{
    static const QString script = iTermSessionWalk("on run argv\n"
                                                   "  set targetTTY to item 1 of argv",
                                                   "              return contents of s", "  return \"\"");
    return script;
}

const QString& ghosttyInputById()
{
    static const QString script = ghosttyMatchingInput("  set targetId to item 1 of argv",
                                                       "    set matches to every terminal whose id is targetId");
    return script;
}

const QString& ghosttyInputByDirectory()
{
    static const QString script = ghosttyMatchingInput(
        "  set targetCWD to item 1 of argv", "    set matches to every terminal whose working directory is targetCWD");
    return script;
}

// There is no target to look up, so the arguments move up one place against the other two input
// scripts: the payload is item 1, not item 2. Ghostty is activated before its focused terminal is
// read, and the answer is "OK" with no match count.
const QString& ghosttyInputFocused()
{
    static const QString script = lines({"on run argv",
                                         "  set payload to item 1 of argv",
                                         "  set controlKey to item 2 of argv",
                                         "  set controlAction to item 3 of argv",
                                         "  tell application \"Ghostty\"",
                                         "    activate",
                                         "    set term to focused terminal of selected tab of front window"})
                                  + QLatin1Char('\n') + ghosttyTypeIntoTerm(QStringLiteral("    ")) + QLatin1Char('\n')
                                  + lines({"  end tell",
                                         "  return \"OK\"",
                                         "end run",
                                         ""})
                                  + QLatin1Char('\n') + ghosttyControlKeyHandler();
    return script;
}

const QString& ghosttyTerminalIds()
{
    // Each id is followed by a linefeed, the last one too, so splitting the answer on newlines
    // yields an empty final piece.
    static const QString script = lines({"tell application \"Ghostty\"",
                                         "  set terminalIds to \"\"",
                                         "  repeat with term in terminals",
                                         "    set terminalIds to terminalIds & (id of term as text) & linefeed",
                                         "  end repeat",
                                         "  return terminalIds",
                                         "end tell"});
    return script;
}

// Built anew on each call because the clause becomes part of the source: it has to be a complete
// System Events command, such as a keystroke or key code statement. System Events sends keys to
// the frontmost application, hence the activation first and the short delay for it to take effect.
QString supersetFocusedKey(const QString& keyClause)
{
    return QStringLiteral("tell application \"Superset\" to activate\ndelay 0.05\n"
                          "tell application \"System Events\" to ")
           + keyClause;
}

}  // namespace TerminalScripts
