// Prompt delivery: the routes each kind of text may take, the input line cleared before a
// prompt, combined or split writes, and the terminals left with stray input.
#include "terminal/TerminalTyping.h"

#include "terminal/DirectTtyInput.h"
#include "terminal/TerminalInputInjector.h"
#include "terminal/TerminalInputServices.h"
#include "terminal/TtyOwnership.h"
#include "terminal/TuiScreenParser.h"
#include "terminal/TuiScreenText.h"
#include "terminal/TuiStateCapture.h"

#include "platform/Log.h"
#include "platform/TextUtil.h"

using namespace std::chrono_literals;
using Log::boolText;
using Options = TerminalInputInjector::InjectionOptions;

namespace {

// In the usual line-editing bindings ^U erases back from the cursor, ^A goes to the start and ^K
// erases to the end, so the sequence covers text on either side of the cursor.
const QStringList clearKeys{QStringLiteral("\x15"), QStringLiteral("\x01"), QStringLiteral("\x0b")};
const QString submitKey = QStringLiteral("\r");

}  // namespace

TerminalTyping::TerminalTyping(TerminalInputInjector& injector, TuiStateCapture& screen,
                               const TerminalInputServices& services)
    : m_injector(injector), m_screen(screen), m_services(services)
{
}

// ── The delivery chain ───────────────────────────────────────────────────────────────────────

TerminalInjectionResult TerminalTyping::deliver(const QString& text, const TerminalInputTarget& target, ChainUse use)
{
    const bool superset = m_injector.ownership().isSupersetTTY(target.tty);
    Options options;
    // Passed along on every route, so the injector knows which process group the caller expects in
    // the foreground.
    options.expectedForegroundPgrp = target.agentProcessGroup;
    options.allowSupersetTargets = true;
    switch (use) {
    case ChainUse::singleText:
        // Both flags follow the owner: a Superset tty may fall back to a focused key press and is
        // not written to directly, while for another tty it is the other way round.
        options.allowSupersetFocusedKeyFallback = superset;
        options.directInputDisabled = superset;
        break;
    case ChainUse::terminalKey:
    case ChainUse::clearKey:
    case ChainUse::pagerKey:
    // These rows differ from singleText in leaving the focused-key fallback at the option's
    // default.
    case ChainUse::combinedWrite: options.directInputDisabled = superset; break;
    // Direct input needs no switch here, because injectTerminalPrompt chooses the split write only
    // for ttys that are not Superset's.
    case ChainUse::splitWrite: options.allowSupersetFocusedKeyFallback = true; break;
    case ChainUse::terminalAppRetry:
        // Terminal's own scripting first; the retry never writes to the device itself.
        options.tryAppSpecificFirst = true;
        options.allowSupersetTargets = false;
        options.allowSupersetFocusedKeyFallback = true;
        options.directInputDisabled = true;
        break;
    }
    return m_injector.deliverInput(text, target.tty, options);
}

bool TerminalTyping::injectTerminalTextWithFallbacks(const QString& text, const TerminalInputTarget& target)
{
    return text.isEmpty() || deliver(text, target, ChainUse::singleText).success;
}

bool TerminalTyping::injectTerminalTextVisibly(const QString& text, const TerminalInputTarget& target)
{
    return text.isEmpty() || deliver(text, target, ChainUse::terminalAppRetry).success;
}

bool TerminalTyping::agentOwnsTerminal(const TerminalInputTarget& target)
{
    return !target.agentProcessGroup ||
           m_injector.direct().foregroundProcessGroupMatches(*target.agentProcessGroup, target.tty);
}

// ── Pager and input line ─────────────────────────────────────────────────────────────────────

bool TerminalTyping::recoverFromTranscriptPager(const TerminalInputTarget& target)
{
    const auto screen = m_screen.freshScreen(target.tty);
    // An unreadable screen counts as no pager. The key is typed only when the pager was seen,
    // since in the input line "q" would be ordinary text.
    if (!screen || !TuiScreenParser::isTranscriptPagerScreen(*screen))
        return true;
    const TerminalInjectionResult typed = deliver(QStringLiteral("q"), target, ChainUse::pagerKey);
    m_services.realtimeLog(QStringLiteral("pager recovery sid=%1 tty=%2 success=%3 bytes=%4")
                               .arg(target.sessionId, target.tty, boolText(typed.success))
                               .arg(typed.bytesInjected));
    if (!typed.success)
        return false;
    // Gives the agent time to close the pager and redraw before the second reading.
    m_services.pause(180ms);
    const auto after = m_screen.freshScreen(target.tty);
    return !after || !TuiScreenParser::isTranscriptPagerScreen(*after);
}

bool TerminalTyping::clearTerminalPromptBuffer(const TerminalInputTarget& target)
{
    int bytes = 0;
    bool cleared = true;
    // Stops at the first key that fails. Success means that all the keys were delivered; the
    // screen is not read to confirm an empty line.
    for (const QString& key : clearKeys) {
        const TerminalInjectionResult typed = deliver(key, target, ChainUse::clearKey);
        if (!typed.success) {
            cleared = false;
            break;
        }
        bytes += typed.bytesInjected;
        m_services.pause(5ms);
    }
    m_services.realtimeLog(QStringLiteral("clear existing prompt buffer sid=%1 tty=%2 success=%3 bytes=%4")
                               .arg(target.sessionId, target.tty, boolText(cleared))
                               .arg(bytes));
    return cleared;
}

void TerminalTyping::setDirty(const QString& sessionId, bool dirty)
{
    // Held just for the change to the set. Deliveries and pauses happen outside the lock, so a
    // slow terminal does not hold up isPromptBufferDirty on another thread.
    const std::lock_guard lock(m_dirtyLock);
    if (dirty)
        m_dirtyRemotePromptSessions.insert(sessionId);
    else
        m_dirtyRemotePromptSessions.remove(sessionId);
}

bool TerminalTyping::isPromptBufferDirty(const QString& sessionId) const
{
    const std::lock_guard lock(m_dirtyLock);
    return m_dirtyRemotePromptSessions.contains(sessionId);
}

void TerminalTyping::markPromptBufferDirty(const QString& sessionId)
{
    setDirty(sessionId, true);
}

void TerminalTyping::markPartialPromptWrite(const TerminalInputTarget& target, const QString& reason)
{
    m_services.realtimeLog(QStringLiteral("partial prompt write sid=%1 reason=%2").arg(target.sessionId, reason));
    // Marked before the clear is tried, so a clear that fails leaves the session dirty and the
    // next prompt has to deal with it.
    setDirty(target.sessionId, true);
    if (clearTerminalPromptBuffer(target))
        setDirty(target.sessionId, false);
}

bool TerminalTyping::recoverDirtyPromptBuffer(const TerminalInputTarget& target)
{
    if (!isPromptBufferDirty(target.sessionId))
        return true;
    if (!clearTerminalPromptBuffer(target))
        return false;
    setDirty(target.sessionId, false);
    return true;
}

// ── Prompts ──────────────────────────────────────────────────────────────────────────────────

bool TerminalTyping::injectTerminalPrompt(const TerminalInputTarget& target, const QString& text,
                                          bool hasAttachments)
{
    // Comes before any keystroke, because the pager and clear keys would also reach whatever has
    // taken the agent's place.
    if (!agentOwnsTerminal(target)) {
        // Whatever runs in the agent's place (a shell after it quit) must not get the prompt.
        m_services.realtimeLog(QStringLiteral("refusing inject: the agent no longer owns the terminal sid=") +
                               target.sessionId);
        return false;
    }
    (void)recoverFromTranscriptPager(target);
    // The pager result above is ignored, so a pager that stays open does not stop the prompt,
    // whereas an uncleared dirty line does.
    if (!recoverDirtyPromptBuffer(target)) {
        m_services.realtimeLog(QStringLiteral("refusing inject with uncleared dirty buffer sid=") + target.sessionId);
        return false;
    }
    // Runs for clean sessions too, since text typed by hand at the terminal is not recorded in the
    // dirty set. A dirty session is thus cleared twice.
    if (!clearTerminalPromptBuffer(target)) {
        m_services.realtimeLog(QStringLiteral("refusing inject because existing prompt buffer could not be cleared sid=") +
                               target.sessionId);
        return false;
    }
    m_services.pause(30ms);
    TtyOwnership& ownership = m_injector.ownership();
    // A single line of 240 characters without attachments goes out in one write, one of 241 in
    // two. Superset ttys take the combined write whatever the text, and Apple Terminal ttys the
    // split one even for a short word.
    const bool split = !ownership.isSupersetTTY(target.tty) &&
                       (ownership.isAppleTerminalTTY(target.tty) || hasAttachments || text.contains(u'\n') ||
                        TextUtil::characterCount(text) > combinedWriteLimit);
    if (split)
        return writePromptSplit(target, text);
    const TerminalInjectionResult written = deliver(text + submitKey, target, ChainUse::combinedWrite);
    if (written.success) {
        setDirty(target.sessionId, false);
        return true;
    }
    m_services.realtimeLog(
            QStringLiteral("combined inject failed sid=%1 bytes=%2").arg(target.sessionId).arg(written.bytesInjected));
    // With zero bytes injected nothing reached the input line, so there is nothing to clear and
    // the session keeps its state.
    if (written.bytesInjected > 0)
        markPartialPromptWrite(target, QStringLiteral("combined_submit_failed"));
    return false;
}

bool TerminalTyping::writePromptSplit(const TerminalInputTarget& target, const QString& text)
{
    const TerminalInjectionResult written = deliver(text, target, ChainUse::splitWrite);
    if (!written.success) {
        m_services.realtimeLog(QStringLiteral("split inject text write failed sid=%1 bytes=%2")
                                   .arg(target.sessionId)
                                   .arg(written.bytesInjected));
        if (written.bytesInjected > 0)
            markPartialPromptWrite(target, QStringLiteral("text_write_failed"));
        return false;
    }
    // Separates the text from its Return, so the agent can take in the text before the submit key
    // arrives.
    m_services.pause(180ms);
    const bool submitted = deliver(submitKey, target, ChainUse::splitWrite).success;
    m_services.realtimeLog(QStringLiteral("split inject sid=%1 wrote=true submitted=%2")
                               .arg(target.sessionId, boolText(submitted)));
    // The byte count does not matter here: the text was already written, so a failed Return leaves
    // it sitting in the input line.
    if (!submitted) {
        markPartialPromptWrite(target, QStringLiteral("submit_failed"));
        return false;
    }
    // For Apple Terminal a delivered Return is not taken as proof of submission. After a pause for
    // the redraw the screen is read, and text still in the input line leads to one retry.
    if (m_injector.ownership().isAppleTerminalTTY(target.tty)) {
        m_services.pause(380ms);
        if (screenShowsPendingPrompt(target.tty, text))
            return retryTerminalAppSubmit(target);
    }
    setDirty(target.sessionId, false);
    return true;
}

bool TerminalTyping::retryTerminalAppSubmit(const TerminalInputTarget& target)
{
    m_services.realtimeLog(
            QStringLiteral("split inject submit left pending input; retrying Terminal.app visible fallback sid=") +
            target.sessionId);
    // Sends the Return alone, because the text is still in the input line and typing it again
    // would double it. The screen is not read again afterwards; the delivery's own result decides.
    if (!deliver(submitKey, target, ChainUse::terminalAppRetry).success) {
        markPartialPromptWrite(target, QStringLiteral("submit_retry_failed"));
        return false;
    }
    setDirty(target.sessionId, false);
    return true;
}

bool TerminalTyping::screenShowsPendingPrompt(const QString& tty, const QString& text)
{
    if (text.trimmed().isEmpty())
        return false;
    const auto screen = m_screen.freshScreen(tty);
    // Without a readable screen the prompt counts as submitted, so no second Return is sent on a
    // guess.
    if (!screen)
        return false;
    const QStringList lines = TuiScreenText::screenLines(TuiScreenText::normalisedScreenText(*screen));
    // Looks at the bottom 12 lines: of 40 lines the last 12 are kept, and of 8 lines all, as the
    // start index is held at 0 instead of going to -4.
    return inputLineHoldsText(lines.mid(std::max<qsizetype>(0, lines.size() - 12)), text);
}

bool TerminalTyping::inputLineHoldsText(const QStringList& screenLines, const QString& text)
{
    const QString wanted = text.trimmed();
    // Every string contains the empty string, so without this check any input line would appear to
    // hold the text.
    if (wanted.isEmpty())
        return false;
    static const QString markers = QStringLiteral(">❯›");
    // Goes from the bottom up, and the first line led by a marker settles the answer, whether it
    // holds the text or not.
    for (auto line = screenLines.crbegin(); line != screenLines.crend(); ++line) {
        // Boxed input lines carry the frame before the marker.
        const QString content = TuiScreenText::trimCharacters(*line, QStringLiteral("│| "));
        if (content.isEmpty() || !markers.contains(content.front()))
            continue;
        // For "│ > run tests │" the frame is trimmed to "> run tests", the marker dropped, and
        // "run tests" compared. A substring is enough, so other text around the prompt on that
        // line does not hide it.
        return content.mid(1).trimmed().contains(wanted);
    }
    return false;
}
