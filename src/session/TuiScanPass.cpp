/*
 * Runs one scan pass in a fixed order: each target's terminal is read and parsed, then, when a
 * sweep is asked for, the running agent terminals, and last the Codex screens gathered on the way
 * are filtered. The steps share the maps of a single ScanPass object, so a screen captured for a
 * target is reused by the sweep, and a state parsed for a session is not replaced by one the sweep
 * finds later. Screens that fail to parse still matter: they can bind a terminal or leave a Codex
 * record. The collected maps are copied out as values at the end.
 */
#include "session/TuiScanPass.h"

#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "shared/SessionIds.h"
#include "terminal/TuiScreenParser.h"
#include "terminal/TuiScreenText.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

using SessionIds::logId;

// Matches a substring in any letter case, so "Codex CLI" counts as well as "codex".
bool isCodexAgent(const QString& agentName)
{
    return agentName.toLower().contains(u"codex");
}

void logScanner(const QString& message)
{
    Log::console(lcSession, "Vestibrook", QStringLiteral("tui scanner ") + message);
}

/// Text that looks like a prompt of a terminal UI: a footer hint, a menu heading or an option line.
bool isInteractiveText(const QString& text)
{
    const QStringList lines = TuiScreenText::normalisedScreenText(text).split(u'\n');
    // One matching line is enough. The answer decides on logging and binding after a failed parse;
    // it does not produce a state.
    return std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return TuiScreenText::isTuiFooterHintLine(line) || TuiScreenParser::isMenuHeaderLine(line)
            || TuiScreenText::tuiOptionLineRegex().match(line).hasMatch();
    });
}

/// The working maps of one pass.
class ScanPass {
public:
    ScanPass(const QDateTime& scanTime, const QList<TuiScanTarget>& targets, const ScreenScanProbes& probes)
        : m_scanTime(scanTime)
        , m_targets(targets)
        , m_probes(probes)
    {
    }

    void scanTarget(const TuiScanTarget& target);
    void sweepTerminal(const SweptTerminal& terminal);
    void selectCodexBashCandidates(bool hasUploader);
    [[nodiscard]] TuiScanPass::Outcome outcome() const;

private:
    // A result without a state means the session was looked at and nothing parsed, which outcome()
    // still reports as an update.
    struct Result {
        std::optional<TuiState> state;
        QString signature;
    };

    [[nodiscard]] const CapturedScreen& captureTuiScreenText(const QString& tty);
    [[nodiscard]] std::optional<QString> findTerminal(const TuiScanTarget& target) const;
    [[nodiscard]] std::optional<QString> sessionForSweptState(const SweptTerminal& terminal, const TuiState& state) const;
    [[nodiscard]] std::optional<QString> newestMatchingTarget(const QList<TuiScanTarget>& matches) const;
    [[nodiscard]] QList<TuiScanTarget> targetsMatching(const SweptTerminal& terminal) const;
    void sweepCodexApproval(const SweptTerminal& terminal, const CapturedScreen& screen, bool bash);
    void bindSweptSession(const QString& sessionId, const SweptTerminal& terminal, const CapturedScreen& screen);
    void logUnparsedSweep(const SweptTerminal& terminal, const QString& text) const;
    [[nodiscard]] bool isTargetSession(const QString& sessionId) const;

    QDateTime m_scanTime;
    // Held by reference, as are the probes, so both must outlive the pass; run() meets this by
    // keeping the pass on its own stack.
    const QList<TuiScanTarget>& m_targets;
    const ScreenScanProbes& m_probes;
    // Keyed by tty, whereas the maps below are keyed by session id.
    QHash<QString, CapturedScreen> m_cache;
    QHash<QString, Result> m_results;
    QHash<QString, TerminalBinding> m_bindings;
    QHash<QString, CodexScreenRecord> m_codexScreens;
    QHash<QString, CodexScreenRecord> m_codexBashCandidates;
    // Sessions the sweep bound that are not targets, without duplicates; outcome() adds their
    // updates after those of the targets.
    QStringList m_extraSessionIds;
};

// Captures a tty once per pass. A failed capture is cached too, as empty text dated with the scan
// time, so it is not tried again. The returned reference points into m_cache, where a later insert
// may move the entry; callers that go on working should take a copy, as scanTarget() and
// sweepTerminal() do.
const CapturedScreen& ScanPass::captureTuiScreenText(const QString& tty)
{
    if (const auto cached = m_cache.constFind(tty); cached != m_cache.constEnd())
        return *cached;
    const auto snapshot = m_probes.captureVisibleScreen ? m_probes.captureVisibleScreen(tty, 0) : std::nullopt;
    // Escapes are stripped before the cut, so the limit counts text alone and cannot split an
    // escape sequence. With 15000 characters left after stripping, the first 3000 are dropped,
    // keeping the bottom of the screen.
    const QString text = TextUtil::lastCharacters(
        TuiScreenText::stripAnsiEscapeScalars(snapshot ? snapshot->text : QString()), TuiScanPass::keptScreenCharacters);
    return *m_cache.insert(tty, CapturedScreen{snapshot ? snapshot->capturedAt : m_scanTime, text});
}

std::optional<QString> ScanPass::findTerminal(const TuiScanTarget& target) const
{
    // A known tty spares the lookup; an empty one counts as unknown.
    if (target.cachedTTY && !target.cachedTTY->isEmpty())
        return target.cachedTTY;
    if (!m_probes.findTTYDirect)
        return std::nullopt;
    return m_probes.findTTYDirect(target.sessionId, target.projectPath, target.agentType, target.sessionFile);
}

// Records one target's screen, binding and result. Without a terminal the text is empty, but the
// target still goes through the parser and gets a result.
void ScanPass::scanTarget(const TuiScanTarget& target)
{
    const std::optional<QString> tty = findTerminal(target);
    const CapturedScreen screen = tty ? captureTuiScreenText(*tty) : CapturedScreen{m_scanTime, QString()};
    // Kept before parsing and whatever it yields, because selectCodexBashCandidates() judges the
    // raw text of screens the parser may not understand.
    if (tty && isCodexAgent(target.agentType) && !screen.text.isEmpty()) {
        m_codexScreens.insert(target.sessionId, CodexScreenRecord{*tty, screen.capturedAt, screen.text,
                                                                  target.projectPath, target.sessionFile});
    }
    // Called on a parsed state or on text that looks like a prompt, so a terminal showing neither
    // leaves no binding from this step.
    const auto bind = [&] {
        if (tty && !tty->isEmpty())
            m_bindings.insert(target.sessionId, TerminalBinding{*tty, target.projectPath, target.agentType});
    };
    const auto state = TuiScreenParser::parseInteractiveTuiScreen(screen.text, target.agentType, m_scanTime);
    if (!state) {
        if (isInteractiveText(screen.text)) {
            bind();
            logScanner(QStringLiteral("saw interactive text but parse failed sid=%1 tty=%2 chars=%3")
                           .arg(logId(target.sessionId), tty.value_or(QStringLiteral("nil")))
                           .arg(TextUtil::characterCount(screen.text)));
        }
        // The empty result does not block the sweep, which checks for a state and may still fill
        // it in.
        m_results.insert(target.sessionId, Result{});
        return;
    }
    bind();
    logScanner(QStringLiteral("captured sid=%1 tty=%2 title=%3")
                   .arg(logId(target.sessionId), tty.value_or(QStringLiteral("nil")), state->title));
    m_results.insert(target.sessionId, Result{state, TuiStates::tuiStateSignature(*state)});
}

QList<TuiScanTarget> ScanPass::targetsMatching(const SweptTerminal& terminal) const
{
    QList<TuiScanTarget> matches;
    std::copy_if(m_targets.begin(), m_targets.end(), std::back_inserter(matches),
                 [&](const TuiScanTarget& target) { return ScreenMatching::scanTargetMatchesSweptTerminal(target, terminal); });
    return matches;
}

std::optional<QString> ScanPass::newestMatchingTarget(const QList<TuiScanTarget>& matches) const
{
    if (matches.isEmpty())
        return std::nullopt;
    // Sorts a copy, since the list passed in is const; the first entry after sorting wins.
    QList<TuiScanTarget> sorted = matches;
    ScreenMatching::sortInteractiveTuiScanTargets(sorted);
    return sorted.first().sessionId;
}

bool ScanPass::isTargetSession(const QString& sessionId) const
{
    return std::any_of(m_targets.begin(), m_targets.end(),
                       [&](const TuiScanTarget& target) { return target.sessionId == sessionId; });
}

// Ties a swept terminal to a session, replacing the binding and the Codex record an earlier scan
// of that session may have left.
void ScanPass::bindSweptSession(const QString& sessionId, const SweptTerminal& terminal, const CapturedScreen& screen)
{
    m_bindings.insert(sessionId, TerminalBinding{terminal.tty, terminal.cwd, terminal.agentName});
    if (isCodexAgent(terminal.agentName)) {
        // A swept terminal brings no session file, so selectCodexBashCandidates() makes no
        // parent-session check for this record.
        m_codexScreens.insert(sessionId,
                              CodexScreenRecord{terminal.tty, screen.capturedAt, screen.text, terminal.cwd, std::nullopt});
    }
    // A target already gets its update from m_targets; listing it here as well would report it
    // twice.
    if (!isTargetSession(sessionId) && !m_extraSessionIds.contains(sessionId))
        m_extraSessionIds.append(sessionId);
}

// Handles a Codex approval the parser gave no state for. No result is stored: the screen reaches
// the outcome through the record bindSweptSession() leaves in m_codexScreens. `bash` merely picks
// the word used in the log.
void ScanPass::sweepCodexApproval(const SweptTerminal& terminal, const CapturedScreen& screen, bool bash)
{
    const QString kind = bash ? QStringLiteral("Bash") : QStringLiteral("MCP");
    // A target of this pass is preferred; recent sessions are asked when no target matches the
    // terminal.
    std::optional<QString> sessionId = newestMatchingTarget(targetsMatching(terminal));
    if (!sessionId && m_probes.recentSessions)
        sessionId = ScreenMatching::recentSessionIdForAgentAndProject(terminal.agentName, terminal.cwd,
                                                                      m_probes.recentSessions);
    if (!sessionId) {
        logScanner(QStringLiteral("saw Codex %1 permission but no session match tty=%2 cwd=%3")
                       .arg(kind, terminal.tty, terminal.cwd.value_or(QStringLiteral("nil"))));
        return;
    }
    bindSweptSession(*sessionId, terminal, screen);
    logScanner(QStringLiteral("captured Codex %1 permission sid=%2 tty=%3").arg(kind, logId(*sessionId), terminal.tty));
}

std::optional<QString> ScanPass::sessionForSweptState(const SweptTerminal& terminal, const TuiState& state) const
{
    const QList<TuiScanTarget> matches = targetsMatching(terminal);
    QList<TuiScanTarget> exact;
    // Narrows the matches to targets already known to sit on this very tty.
    std::copy_if(matches.begin(), matches.end(), std::back_inserter(exact),
                 [&](const TuiScanTarget& target) { return target.cachedTTY == terminal.tty; });
    // Only a model picker, which any terminal of the session may show, is attributed by directory.
    const bool picker = TuiStates::isModelPickerState(state);
    // Suppose two targets match the terminal and one has its tty cached: that one is chosen,
    // whatever the state. If neither has it, a model picker goes to the first of both after
    // sorting, while another state finds no session here and ends as nullopt.
    if (auto sessionId = newestMatchingTarget(!exact.isEmpty() ? exact : (picker ? matches : QList<TuiScanTarget>{})))
        return sessionId;
    if (picker && m_probes.recentSessions)
        return ScreenMatching::recentSessionIdForAgentAndProject(terminal.agentName, terminal.cwd, m_probes.recentSessions);
    return std::nullopt;
}

void ScanPass::logUnparsedSweep(const SweptTerminal& terminal, const QString& text) const
{
    if (!isInteractiveText(text))
        return;
    logScanner(QStringLiteral("sweep saw interactive text but parse failed tty=%1 agent=%2 cwd=%3 chars=%4")
                   .arg(terminal.tty, terminal.agentName, terminal.cwd.value_or(QStringLiteral("nil")))
                   .arg(TextUtil::characterCount(text)));
}

// Reads a running agent's terminal and credits what it shows to a session. Codex approvals are
// looked for when the parser finds no state.
void ScanPass::sweepTerminal(const SweptTerminal& terminal)
{
    const CapturedScreen screen = captureTuiScreenText(terminal.tty);
    const auto state = TuiScreenParser::parseInteractiveTuiScreen(screen.text, terminal.agentName, m_scanTime);
    if (!state) {
        if (isCodexAgent(terminal.agentName)) {
            // Both checks may hold for the same screen; it is then handled once, and logged as
            // Bash.
            const bool bash = m_probes.showsCodexCommandPrompt && m_probes.showsCodexCommandPrompt(screen.text);
            const bool mcp = !ConversationReader::detectCodexScreenApproval(screen.text, std::nullopt, terminal.cwd).isEmpty();
            if (bash || mcp)
                sweepCodexApproval(terminal, screen, bash);
        }
        logUnparsedSweep(terminal, screen.text);
        return;
    }
    const std::optional<QString> sessionId = sessionForSweptState(terminal, *state);
    if (!sessionId) {
        logScanner(QStringLiteral("sweep parsed but no session match tty=%1 agent=%2 cwd=%3 title=%4")
                       .arg(terminal.tty, terminal.agentName, terminal.cwd.value_or(QStringLiteral("nil")),
                            state->title));
        return;
    }
    // The first state found for a session stays, whether from its own scan or from a terminal
    // swept earlier, and its binding stays with it. An unknown session yields a default result
    // without a state and so passes.
    if (m_results.value(*sessionId).state)
        return;
    m_results.insert(*sessionId, Result{state, TuiStates::tuiStateSignature(*state)});
    bindSweptSession(*sessionId, terminal, screen);
    logScanner(QStringLiteral("captured by tty sweep sid=%1 tty=%2 title=%3")
                   .arg(logId(*sessionId), terminal.tty, state->title));
}

// Drops the Codex screens that should not count as candidates and copies the rest. A missing probe
// or session file never drops a record; the check that needs it is passed over.
void ScanPass::selectCodexBashCandidates(bool hasUploader)
{
    for (auto it = m_codexScreens.cbegin(); it != m_codexScreens.cend(); ++it) {
        const QString& sessionId = it.key();
        const CodexScreenRecord& record = it.value();
        const QString sessionFile = record.sessionFile.value_or(QString());
        // A session whose file names a parent session is a sub-agent's, and its screen is left
        // out.
        if (!sessionFile.isEmpty() && m_probes.codexParentSessionId && m_probes.codexParentSessionId(sessionFile)) {
            debugLog(QStringLiteral("PERM-SKIP-CODEX-BASH-SCREEN-SUBAGENT sid=") + logId(sessionId));
            continue;
        }
        const bool showsCommand = m_probes.showsCodexCommandPrompt && m_probes.showsCodexCommandPrompt(record.text);
        // Dropped only if the uploader is there and the probe answers exactly notPending; another
        // answer keeps the record. A screen without a command prompt is kept too, which is how MCP
        // approvals get through.
        if (showsCommand && hasUploader && m_probes.codexBashEscalationPending
            && m_probes.codexBashEscalationPending(sessionId) == EscalationPending::notPending) {
            debugLog(QStringLiteral("PERM-SKIP-CODEX-BASH-SCREEN-JSONL-RESOLVED sid=") + logId(sessionId));
            continue;
        }
        m_codexBashCandidates.insert(sessionId, record);
    }
}

TuiScanPass::Outcome ScanPass::outcome() const
{
    TuiScanPass::Outcome outcome{m_codexBashCandidates, m_bindings, {}, m_scanTime};
    // Sessions without a stored state are reported as well, with an empty state, so the receiver
    // also learns of screens that show no prompt.
    const auto update = [&](const QString& sessionId) {
        const Result result = m_results.value(sessionId);
        outcome.updates.append(TuiStateUpdate{sessionId, result.state, result.signature});
    };
    for (const TuiScanTarget& target : m_targets)
        update(target.sessionId);
    std::for_each(m_extraSessionIds.begin(), m_extraSessionIds.end(), update);
    return outcome;
}

}  // namespace

TuiScanPass::Outcome TuiScanPass::run(const QDateTime& scanTime, const QList<TuiScanTarget>& targets, bool sweep,
                                      bool hasUploader, const ScreenScanProbes& probes)
{
    ScanPass pass(scanTime, targets, probes);
    for (const TuiScanTarget& target : targets)
        pass.scanTarget(target);
    // Comes after the targets so that their results take precedence and their captured screens are
    // reused.
    if (sweep && probes.runningAgentTerminals) {
        for (const SweptTerminal& terminal : probes.runningAgentTerminals())
            pass.sweepTerminal(terminal);
    }
    // Has to follow the sweep, which adds to and replaces the Codex records filtered here.
    pass.selectCodexBashCandidates(hasUploader);
    return pass.outcome();
}
