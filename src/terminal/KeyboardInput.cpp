/*
 * Turns text meant for a tty into key events, or into a clipboard paste, aimed at the program that
 * shows that tty. There are two ways of typing: typeText pastes the literal part and presses the
 * trailing key, while typeUnicodeKeystrokes posts the text itself as events and leaves the
 * clipboard alone. The inject methods sit on top of these and check Accessibility trust and the
 * tty's owner before they type. Pauses block the calling thread, while the permission request and
 * the return of the old clipboard are handed to m_onMainAfter.
 */
#include "terminal/KeyboardInput.h"

#include "terminal/TerminalInjectorSupport.h"
#include "terminal/TtyOwnership.h"

#include "platform/AccessibilityTrust.h"
#include "platform/KeyboardEvents.h"
#include "platform/Pasteboard.h"
#include "platform/ProcessTable.h"
#include "platform/Workspace.h"
#include "services/AppSignals.h"

#include <QUrl>

#include <unistd.h>

using namespace TerminalInjectorSupport;
using namespace std::chrono_literals;
using Key = KeyboardEvents::Key;
using TerminalKeys::ControlKey;

namespace {

// Link that macOS System Settings opens at the Accessibility list, where the user grants the
// permission.
const QUrl accessibilitySettingsPage(
    QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));

// Newline and carriage return end up as the same Return press. Escape after the switch answers for
// a value that the cases do not list.
Key keyFor(ControlKey key)
{
    switch (key) {
    case ControlKey::newline:
    case ControlKey::returnKey: return Key::returnKey;
    case ControlKey::escape: return Key::escape;
    case ControlKey::controlU: return Key::controlU;
    case ControlKey::controlA: return Key::controlA;
    case ControlKey::controlK: return Key::controlK;
    }
    return Key::escape;
}

// Maps the last character of an "ESC [ x" sequence to its arrow key. None tells the caller to
// treat the Escape as a key of its own.
std::optional<Key> cursorKey(uint final)
{
    switch (final) {
    case U'A': return Key::up;
    case U'B': return Key::down;
    case U'C': return Key::right;
    case U'D': return Key::left;
    default: return std::nullopt;
    }
}

bool isLineEnd(uint c)
{
    return c == U'\n' || c == U'\r';
}

}  // namespace

KeyboardInput::KeyboardInput(KeyboardEvents& keyboard, Pasteboard& pasteboard, AccessibilityTrust& trust,
                             Workspace& workspace, TtyOwnership& ownership, Pause pause, OnMainAfter onMainAfter)
    : m_keyboard(keyboard),
      m_pasteboard(pasteboard),
      m_trust(trust),
      m_workspace(workspace),
      m_ownership(ownership),
      m_pause(std::move(pause)),
      m_onMainAfter(std::move(onMainAfter))
{
}

// ---- The Accessibility gate ---------------------------------------------------------------

bool KeyboardInput::checkAccessibilityTrust(bool prompt)
{
    const bool trusted = m_trust.isProcessTrusted();
    // Without `prompt` this is a plain query: an untrusted process gets false, and the single
    // request stays available for a later call.
    if (trusted || !prompt)
        return trusted;
    // exchange sets the flag and returns its old value in one step, so of two threads arriving
    // together only one goes on to ask. The flag is not reset, so later refusals are silent for
    // the life of this object.
    if (m_didRequestAccessibilityTrust.exchange(true))
        return false;
    requestAccessibilityOnce();
    // The request is only queued here, so the present attempt still fails; a later call sees the
    // permission once the user has granted it.
    return false;
}

// Has no guard of its own and relies on the flag set in checkAccessibilityTrust. The lambda
// captures the trust service and not `this`, so only the service has to be alive when it runs.
void KeyboardInput::requestAccessibilityOnce()
{
    m_onMainAfter(0ms, [&trust = m_trust] {
        emit AppSignals::shared().accessibilityRequired();
        trust.isProcessTrustedWithPrompt();
        trust.openSettingsPage(accessibilitySettingsPage);
    });
}

// ---- Key events -----------------------------------------------------------------------------

bool KeyboardInput::typeText(const QString& text, std::optional<pid_t> pid)
{
    const TerminalKeys::SplitText split = TerminalKeys::splitTrailingControlKey(text);
    // A lone control key goes out without touching the clipboard, and text that splits into
    // nothing succeeds without any event.
    if (split.literal.isEmpty())
        return split.key ? postControlKey(*split.key, pid) : true;
    if (!pasteText(split.literal, pid))
        return false;
    if (!split.key)
        return true;
    // The program needs time to take in the paste before the key acts on it. For a split into "ls"
    // and Return the sequence is paste, 8 ms, 180 ms, Return, 8 ms.
    m_pause(180ms);
    return postControlKey(*split.key, pid);
}

// Whatever the clipboard held (any format, or nothing) is put back half a second later,
// unless the user has copied something else meanwhile.
bool KeyboardInput::pasteText(const QString& literal, std::optional<pid_t> pid)
{
    // Read before anything is overwritten. If the old contents cannot be had, the paste is
    // refused, because they could not be put back afterwards.
    const auto saved = m_pasteboard.contents();
    if (!saved)
        return false;
    if (!m_pasteboard.setText(literal)) {
        // Put back at once, in case the failed write has already changed the clipboard.
        m_pasteboard.restore(*saved);
        return false;
    }
    const bool posted = m_keyboard.post({Key::paste, {}}, pid);
    if (posted)
        m_pause(8ms);
    // Scheduled even when the post failed, since the clipboard has been overwritten by then.
    // Restoring without a delay could make the program paste the old contents. The lambda carries
    // its own copies because this call has long returned when it runs.
    m_onMainAfter(500ms, [&pasteboard = m_pasteboard, literal, contents = *saved] {
        if (pasteboard.text() == literal)
            pasteboard.restore(contents);
    });
    return posted;
}

bool KeyboardInput::postControlKey(ControlKey key, std::optional<pid_t> pid)
{
    if (!m_keyboard.post({keyFor(key), {}}, pid))
        return false;
    m_pause(8ms);
    return true;
}

bool KeyboardInput::typeUnicodeKeystrokes(const QString& text, std::optional<pid_t> pid)
{
    // Working on code points keeps a character that takes two QChars, such as an emoji, from being
    // cut in half.
    const QList<uint> scalars = text.toUcs4();
    for (qsizetype i = 0; i < scalars.size();) {
        KeyboardEvents::KeyEvent event;
        if (isLineEnd(scalars[i])) {
            event.key = Key::returnKey;
            ++i;
        } else if (scalars[i] == U'\x1b') {
            // An arrow needs two more scalars after the Escape. In "\x1b[B\r" they are '[' and
            // 'B', so Down is pressed and i moves from 0 to 3, where Return follows. "\x1b[5~"
            // matches no arrow and gives Escape, then "[5~" as text.
            const auto arrow = i + 2 < scalars.size() && scalars[i + 1] == U'[' ? cursorKey(scalars[i + 2])
                                                                                 : std::nullopt;
            event.key = arrow.value_or(Key::escape);
            i += arrow ? 3 : 1;
        } else {
            const qsizetype start = i;
            // Ordinary characters up to the next line end or Escape go out as one event. The run
            // holds at least one character, because the branches above took the others, so the
            // loop always advances.
            while (i < scalars.size() && !isLineEnd(scalars[i]) && scalars[i] != U'\x1b')
                ++i;
            event.text = QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData() + start), i - start);
        }
        if (!m_keyboard.post(event, pid))
            return false;
        m_pause(8ms);
    }
    return true;
}

// ---- Keyboard routes ------------------------------------------------------------------------

bool KeyboardInput::injectBackgroundControlKey(const QString& tty, const QString& text)
{
    const TerminalKeys::SplitText split = TerminalKeys::splitTrailingControlKey(text);
    // Literal text is refused, so the typeText call below cannot reach the clipboard.
    if (!split.literal.isEmpty() || !split.key)
        return false;
    const auto owner = m_ownership.ownerAppPID(tty);
    if (!owner)
        return false;
    // Checked last, so the user is asked for the permission only when there is a key to send and
    // an owner to receive it.
    if (checkAccessibilityTrust(true))
        return typeText(text, owner);
    log(QStringLiteral("background control-key injection refused: accessibility permission missing tty=%1").arg(tty));
    return false;
}

bool KeyboardInput::injectViaActivatedOwner(const QString& tty, const QString& text)
{
    if (text.isEmpty())
        return true;
    if (!checkAccessibilityTrust(true)) {
        log(QStringLiteral("activation fallback refused: accessibility permission missing"));
        return false;
    }
    const auto owner = m_ownership.ownerApplication(tty);
    if (!owner) {
        log(QStringLiteral("activation fallback refused: no tty owning app tty=%1").arg(tty));
        return false;
    }
    // Activating this very process would type the text into its own window.
    if (owner->pid == ::getpid()) {
        log(QStringLiteral("activation fallback refused: tty owner resolved to Vestibrook tty=%1").arg(tty));
        return false;
    }
    // Checked before the activation, so a refusal leaves the user's front window as it was.
    if (!hasUnambiguousKeyboardTarget(tty, owner->pid))
        return false;
    if (!m_keyboard.activate(owner->pid)) {
        log(QStringLiteral("activation fallback failed to activate pid=%1 tty=%2").arg(owner->pid).arg(tty));
        return false;
    }
    // A successful request does not prove that the switch has happened. After 120 ms the front
    // program is read again, and the text goes out only if its pid is the owner's.
    m_pause(120ms);
    const auto frontmost = m_workspace.frontmostApplication();
    if (frontmost && frontmost->processIdentifier == owner->pid)
        return typeText(text, owner->pid);
    log(QStringLiteral("activation fallback refused: owner app did not become frontmost pid=%1 tty=%2")
            .arg(owner->pid)
            .arg(tty));
    return false;
}

// ---- Ownership checks -----------------------------------------------------------------------

bool KeyboardInput::hasUnambiguousKeyboardTarget(const QString& tty, std::optional<pid_t> owner)
{
    const QString name = shortTTYName(tty);
    if (!owner)
        owner = m_ownership.ownerAppPID(tty);
    if (!owner) {
        log(QStringLiteral("keyboard fallback refused: no tty owning app tty=%1").arg(tty));
        return false;
    }
    // Key events go to a program and not to one of its ttys. If it shows ttys001 and ttys002, the
    // text could land in either, so the set must hold this tty alone; an empty set is refused too.
    const QSet<QString> owned = m_ownership.ownedTTYsOfApp(*owner, *m_ownership.processTable());
    if (owned.size() == 1 && owned.contains(name))
        return true;
    QStringList names(owned.cbegin(), owned.cend());
    // QSet has no fixed order; sorting keeps the log line the same from run to run.
    names.sort();
    log(QStringLiteral("keyboard fallback refused: ambiguous app target tty=%1 owner=%2 owned=%3")
            .arg(name)
            .arg(*owner)
            .arg(names.isEmpty() ? QStringLiteral("none") : names.join(QLatin1Char(','))));
    return false;
}

bool KeyboardInput::frontmostAppOwnsTTY(const QString& tty)
{
    const auto frontmost = m_workspace.frontmostApplication();
    if (!frontmost)
        return false;
    // An unknown owner is an empty optional, which equals no pid, so it counts as not owning the
    // tty.
    if (m_ownership.ownerAppPID(tty) == frontmost->processIdentifier)
        return true;
    log(QStringLiteral("frontmost app does not own tty=%1 frontmost=%2 pid=%3")
            .arg(tty)
            .arg(frontmost->localizedName.value_or(QStringLiteral("unknown")))
            .arg(frontmost->processIdentifier));
    return false;
}

bool KeyboardInput::waitForFrontmostOwner(const QString& tty)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (frontmostAppOwnsTTY(tty))
            return true;
        m_pause(50ms);
    }
    return false;
}

TerminalInjectionResult KeyboardInput::injectTargeted(const QString& tty, const QString& text)
{
    if (text.isEmpty())
        return {true, 0, std::nullopt};
    // Asks the service directly instead of going through checkAccessibilityTrust(true), so a
    // refusal here does not use up the single permission request.
    if (!m_trust.isProcessTrusted()) {
        log(QStringLiteral("targeted keyboard refused: accessibility permission missing tty=%1").arg(tty));
        return {};
    }
    const auto owner = m_ownership.ownerAppPID(normalizedTTY(tty));
    if (!owner) {
        log(QStringLiteral("targeted keyboard refused: no owner pid for tty=%1").arg(tty));
        return {};
    }
    if (!typeUnicodeKeystrokes(text, owner))
        return {};
    // The count is the UTF-8 length of the text and not the number of events: "\x1b[B" counts as 3
    // although it is one key press.
    return {true, utf8Length(text), std::nullopt};
}
