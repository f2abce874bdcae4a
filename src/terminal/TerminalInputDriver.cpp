// Prompt delivery: the routes each kind of text may take, the input line cleared before a
// prompt, combined or split writes, and the terminals left with stray input.
#include "terminal/TerminalInputDriver.h"

#include "terminal/TerminalInjectorSupport.h"
#include "terminal/TerminalScreenReader.h"
#include "terminal/TtyOwnership.h"
#include "terminal/TuiScreenParser.h"
#include "terminal/TuiScreenText.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/TextUtil.h"

#include <thread>

using namespace std::chrono_literals;
using Log::boolText;
using Options = TerminalInputInjector::InjectionOptions;

namespace {

const QStringList clearKeys{QStringLiteral("\x15"), QStringLiteral("\x01"), QStringLiteral("\x0b")};
const QString submitKey = QStringLiteral("\r");

}  // namespace

TerminalInputDriver::Dependencies TerminalInputDriver::Dependencies::system(TerminalInputInjector& injector)
{
    Dependencies deps;
    deps.captureScreen = [&injector](const QString& tty) -> std::optional<QString> {
        const auto snapshot = injector.screen().captureVisibleScreen(tty, 0);
        return snapshot ? std::optional(snapshot->text) : std::nullopt;
    };
    deps.pause = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    deps.isMainThread = [] { return MainQueue::isCurrent(); };
    deps.realtimeLog = [](const QString& line) {
        Log::appendRuntimeLine(QStringLiteral("vestibrook-realtime.log"),
                               QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + u' ' + line);
    };
    deps.publishTuiState = [](const QString&, const std::optional<TuiState>&, const std::optional<QDateTime>&) {};
    deps.publishQuestion = [](const QString&, const QJsonArray&) {};
    deps.debugMode = [] { return lcTerminal().isDebugEnabled(); };
    deps.now = [] { return QDateTime::currentDateTimeUtc(); };
    return deps;
}

TerminalInputDriver::TerminalInputDriver(TerminalInputInjector& injector, Dependencies dependencies)
    : m_injector(injector), m_deps(std::move(dependencies))
{
}

// ── The delivery chain ───────────────────────────────────────────────────────────────────────

TerminalInjectionResult TerminalInputDriver::deliver(const QString& text, const TerminalInputTarget& target,
                                                     ChainUse use)
{
    const bool superset = m_injector.ownership().isSupersetTTY(target.tty);
    Options options;
    options.expectedForegroundPgrp = target.agentProcessGroup;
    options.allowSupersetTargets = true;
    switch (use) {
    case ChainUse::singleText:
        options.allowSupersetFocusedKeyFallback = superset;
        options.directInputDisabled = superset;
        break;
    case ChainUse::terminalKey:
    case ChainUse::clearKey:
    case ChainUse::pagerKey:
    case ChainUse::combinedWrite: options.directInputDisabled = superset; break;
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

std::optional<QString> TerminalInputDriver::freshScreen(const QString& tty)
{
    if (m_deps.isMainThread())
        return std::nullopt;
    auto text = m_deps.captureScreen(tty);
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text;
}

bool TerminalInputDriver::injectTerminalTextWithFallbacks(const QString& text, const TerminalInputTarget& target)
{
    return text.isEmpty() || deliver(text, target, ChainUse::singleText).success;
}

bool TerminalInputDriver::injectTerminalTextVisibly(const QString& text, const TerminalInputTarget& target)
{
    return text.isEmpty() || deliver(text, target, ChainUse::terminalAppRetry).success;
}

// ── Pager and input line ─────────────────────────────────────────────────────────────────────

bool TerminalInputDriver::recoverFromTranscriptPager(const TerminalInputTarget& target)
{
    const auto screen = freshScreen(target.tty);
    if (!screen || !TuiScreenParser::isTranscriptPagerScreen(*screen))
        return true;
    const TerminalInjectionResult typed = deliver(QStringLiteral("q"), target, ChainUse::pagerKey);
    m_deps.realtimeLog(QStringLiteral("pager recovery sid=%1 tty=%2 success=%3 bytes=%4")
                           .arg(target.sessionId, target.tty, boolText(typed.success))
                           .arg(typed.bytesInjected));
    if (!typed.success)
        return false;
    m_deps.pause(180ms);
    const auto after = freshScreen(target.tty);
    return !after || !TuiScreenParser::isTranscriptPagerScreen(*after);
}

bool TerminalInputDriver::clearTerminalPromptBuffer(const TerminalInputTarget& target)
{
    int bytes = 0;
    bool cleared = true;
    for (const QString& key : clearKeys) {
        const TerminalInjectionResult typed = deliver(key, target, ChainUse::clearKey);
        if (!typed.success) {
            cleared = false;
            break;
        }
        bytes += typed.bytesInjected;
        m_deps.pause(5ms);
    }
    m_deps.realtimeLog(QStringLiteral("clear existing prompt buffer sid=%1 tty=%2 success=%3 bytes=%4")
                           .arg(target.sessionId, target.tty, boolText(cleared))
                           .arg(bytes));
    return cleared;
}

void TerminalInputDriver::setDirty(const QString& sessionId, bool dirty)
{
    const std::lock_guard lock(m_dirtyLock);
    if (dirty)
        m_dirtyRemotePromptSessions.insert(sessionId);
    else
        m_dirtyRemotePromptSessions.remove(sessionId);
}

bool TerminalInputDriver::isPromptBufferDirty(const QString& sessionId) const
{
    const std::lock_guard lock(m_dirtyLock);
    return m_dirtyRemotePromptSessions.contains(sessionId);
}

void TerminalInputDriver::markPartialPromptWrite(const TerminalInputTarget& target, const QString& reason)
{
    m_deps.realtimeLog(QStringLiteral("partial prompt write sid=%1 reason=%2").arg(target.sessionId, reason));
    setDirty(target.sessionId, true);
    if (clearTerminalPromptBuffer(target))
        setDirty(target.sessionId, false);
}

bool TerminalInputDriver::recoverDirtyPromptBuffer(const TerminalInputTarget& target)
{
    if (!isPromptBufferDirty(target.sessionId))
        return true;
    if (!clearTerminalPromptBuffer(target))
        return false;
    setDirty(target.sessionId, false);
    return true;
}

// ── Prompts ──────────────────────────────────────────────────────────────────────────────────

bool TerminalInputDriver::injectTerminalPrompt(const TerminalInputTarget& target, const QString& text,
                                               bool hasAttachments)
{
    if (!agentOwnsTerminal(target)) {
        // Whatever runs in the agent's place (a shell after it quit) must not get the prompt.
        m_deps.realtimeLog(QStringLiteral("refusing inject: the agent no longer owns the terminal sid=") +
                           target.sessionId);
        return false;
    }
    (void)recoverFromTranscriptPager(target);
    if (!recoverDirtyPromptBuffer(target)) {
        m_deps.realtimeLog(QStringLiteral("refusing inject with uncleared dirty buffer sid=") + target.sessionId);
        return false;
    }
    if (!clearTerminalPromptBuffer(target)) {
        m_deps.realtimeLog(QStringLiteral("refusing inject because existing prompt buffer could not be cleared sid=") +
                           target.sessionId);
        return false;
    }
    m_deps.pause(30ms);
    TtyOwnership& ownership = m_injector.ownership();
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
    m_deps.realtimeLog(
        QStringLiteral("combined inject failed sid=%1 bytes=%2").arg(target.sessionId).arg(written.bytesInjected));
    if (written.bytesInjected > 0)
        markPartialPromptWrite(target, QStringLiteral("combined_submit_failed"));
    return false;
}

bool TerminalInputDriver::writePromptSplit(const TerminalInputTarget& target, const QString& text)
{
    const TerminalInjectionResult written = deliver(text, target, ChainUse::splitWrite);
    if (!written.success) {
        m_deps.realtimeLog(QStringLiteral("split inject text write failed sid=%1 bytes=%2")
                               .arg(target.sessionId)
                               .arg(written.bytesInjected));
        if (written.bytesInjected > 0)
            markPartialPromptWrite(target, QStringLiteral("text_write_failed"));
        return false;
    }
    m_deps.pause(180ms);
    const bool submitted = deliver(submitKey, target, ChainUse::splitWrite).success;
    m_deps.realtimeLog(QStringLiteral("split inject sid=%1 wrote=true submitted=%2")
                           .arg(target.sessionId, boolText(submitted)));
    if (!submitted) {
        markPartialPromptWrite(target, QStringLiteral("submit_failed"));
        return false;
    }
    if (m_injector.ownership().isAppleTerminalTTY(target.tty)) {
        m_deps.pause(380ms);
        if (screenShowsPendingPrompt(target.tty, text))
            return retryTerminalAppSubmit(target);
    }
    setDirty(target.sessionId, false);
    return true;
}

bool TerminalInputDriver::retryTerminalAppSubmit(const TerminalInputTarget& target)
{
    m_deps.realtimeLog(
        QStringLiteral("split inject submit left pending input; retrying Terminal.app visible fallback sid=") +
        target.sessionId);
    if (!deliver(submitKey, target, ChainUse::terminalAppRetry).success) {
        markPartialPromptWrite(target, QStringLiteral("submit_retry_failed"));
        return false;
    }
    setDirty(target.sessionId, false);
    return true;
}

bool TerminalInputDriver::screenShowsPendingPrompt(const QString& tty, const QString& text)
{
    if (text.trimmed().isEmpty())
        return false;
    const auto screen = freshScreen(tty);
    if (!screen)
        return false;
    const QStringList lines = TuiScreenText::screenLines(TuiScreenText::normalisedScreenText(*screen));
    return inputLineHoldsText(lines.mid(std::max<qsizetype>(0, lines.size() - 12)), text);
}

bool TerminalInputDriver::inputLineHoldsText(const QStringList& screenLines, const QString& text)
{
    const QString wanted = text.trimmed();
    if (wanted.isEmpty())
        return false;
    static const QString markers = QStringLiteral(">❯›");
    for (auto line = screenLines.crbegin(); line != screenLines.crend(); ++line) {
        // Boxed input lines carry the frame before the marker.
        const QString content = TuiScreenText::trimCharacters(*line, QStringLiteral("│| "));
        if (content.isEmpty() || !markers.contains(content.front()))
            continue;
        return content.mid(1).trimmed().contains(wanted);
    }
    return false;
}
