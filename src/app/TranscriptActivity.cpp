/*
 * Routes each reported file by kind: Codex rollouts and Claude transcripts go through a throttled
 * lane, other JSON-lines files straight to a tail probe, and the rest directly to the session
 * lifecycle. A lane's timer fires on the deadline, its work item records the run and hands the
 * file reading to the serial queue, and the result is posted back to the main thread. Queue jobs
 * work on copies of the reader and the file facts plus a weak handle, so they do not touch the
 * object itself.
 */
#include "app/TranscriptActivity.h"

#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "session/ClaudeTranscriptTurns.h"
#include "session/CodexPermissionDetector.h"
#include "session/DoneTurnGate.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/SessionLifecycle.h"

namespace {

/// Runs `step` on the main thread while the owner of `weak` lives.
template <typename Owner>
void postToMain(const std::weak_ptr<Owner*>& weak, std::function<void(Owner&)> step)
{
    // The handle is locked on the main thread, where the owner is also used, so the owner cannot
    // go away between the check and the step. The lock keeps alive just the pointer cell, not the
    // owner.
    MainQueue::post([weak, step = std::move(step)] {
        if (const auto self = weak.lock())
            step(**self);
    });
}

}  // namespace

TranscriptActivity::Readers TranscriptActivity::Readers::standard()
{
    return {.claude = &TranscriptReads::readClaudeTranscript,
            .codex = &TranscriptReads::readCodexRollout,
            .endsInterrupted = &TranscriptReads::readEndsInterrupted};
}

TranscriptActivity::TranscriptActivity(SessionLifecycle& lifecycle, DoneTurnGate& doneTurns, const PermissionBoard& board,
                                       SessionRefresh& refresh, CodexPermissionDetector& codexPermissions,
                                       SerialQueue& queue, std::shared_ptr<Clock> clock, Readers readers)
    : m_lifecycle(lifecycle)
    , m_doneTurns(doneTurns)
    , m_board(board)
    , m_refresh(refresh)
    , m_codexPermissions(codexPermissions)
    , m_queue(queue)
    , m_clock(std::move(clock))
    , m_readers(std::move(readers))
{
}

// m_self is the last member declared and so the first destroyed: the weak handles held by queued
// work expire before the other members go.
TranscriptActivity::~TranscriptActivity() = default;

bool TranscriptActivity::handleSessionFileActive(const QString& path)
{
    // Done for every reported file, before its kind is known.
    m_doneTurns.clearJustDone();
    const TranscriptFileFacts file = TranscriptFileFacts::fromPath(path);
    if (file.isCodexRollout()) {
        scheduleParse(m_codex, file, &TranscriptActivity::runCodexWorkItem);
        return true;
    }
    if (file.isClaudeTranscript()) {
        scheduleParse(m_claude, file, &TranscriptActivity::runClaudeWorkItem);
        return true;
    }
    // Tested after the two known formats, so a file recognised as either does not get here. True
    // is returned before the probe has run; its callback does the fallback refresh itself.
    if (file.fileName.endsWith(QLatin1String(".jsonl"))) {
        probeOtherAgentsFile(file);
        return true;
    }
    return m_lifecycle.applySessionFileParse(file, nullptr, false);
}

void TranscriptActivity::scheduleParse(Lane& lane, const TranscriptFileFacts& file, Run run)
{
    // The deadline is the last run plus the interval: a burst of writes never pushes it later,
    // and its last write is always followed by a parse.
    const QDateTime now = m_clock->now();
    const auto last = lane.lastParseAt.constFind(file.path);
    // A path with no recorded run counts as a full interval old and gets a delay of 0. A run 300
    // ms ago gives 700 ms, and one 1500 ms ago is clamped from -500 to 0.
    const qint64 elapsed = last == lane.lastParseAt.cend() ? minParseInterval.count() : last->msecsTo(now);
    const auto delay = std::chrono::milliseconds(std::max<qint64>(0, minParseInterval.count() - elapsed));
    // Inserting replaces the path's earlier entry, so a lane holds at most one timer per file.
    lane.workItems.insert(file.path, m_clock->startTimer(delay, false, [this, file, run] { (this->*run)(file); }));
}

void TranscriptActivity::startRun(Lane& lane, const QString& path)
{
    const QDateTime now = m_clock->now();
    lane.workItems.remove(path);
    lane.lastParseAt.insert(path, now);
    // Forgetting an old run changes no delay: a missing entry and one 300 seconds old both give 0.
    // The entry just added is newer than the cutoff and stays. If all entries are recent, the map
    // remains above the threshold.
    if (lane.lastParseAt.size() > runTimesPruneThreshold)
        lane.lastParseAt.removeIf([cutoff = now.addSecs(-runTimeKept.count())](const auto& entry) {
            return entry.value() <= cutoff;
        });
}

// Recognises an MCP card by its text: "MCP server" in the description, a dot in the tool name, or
// a tool name starting with "MCP:". The matches are case-sensitive, so rewording these cards
// changes what the Codex reader is told.
bool TranscriptActivity::sessionWaitsOnMcp(const QString& sessionId) const
{
    const auto& cards = m_board.cards().rows();
    return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId &&
               (card.description.contains(QLatin1String("MCP server")) || card.tool.contains(u'.') ||
                card.tool.startsWith(QLatin1String("MCP:")));
    });
}

void TranscriptActivity::runCodexWorkItem(const TranscriptFileFacts& file)
{
    startRun(m_codex, file.path);
    // Decided here, from the model, so the queue job reads nothing of it.
    const bool waitsOnMcp = sessionWaitsOnMcp(file.sessionId);
    // The time is taken here too, so the reader judges the file against the moment the job was
    // queued, not when it starts.
    m_queue.async([weak = std::weak_ptr(m_self), read = m_readers.codex, file, waitsOnMcp, now = m_clock->now()] {
        // Shared so that the posted step can be copied without copying the parse; the raw pointer
        // passed on below is valid for as long as that step exists.
        auto result = std::make_shared<const CodexRolloutRead>(read(file.path, waitsOnMcp, now));
        postToMain<TranscriptActivity>(weak, [file, result](TranscriptActivity& self) {
            self.m_lifecycle.applySessionFileParse(file, result.get(), false);
            if (result->tailAsksEscalation)
                self.m_codexPermissions.watchScreenAfterRolloutChange(file.sessionId, file.path);
        });
    });
}

void TranscriptActivity::runClaudeWorkItem(const TranscriptFileFacts& file)
{
    startRun(m_claude, file.path);
    m_queue.async([weak = std::weak_ptr(m_self), read = m_readers.claude, file] {
        auto result = std::make_shared<const ClaudeTranscriptRead>(read(file.path));
        postToMain<TranscriptActivity>(
            weak, [file, result](TranscriptActivity& self) { self.applyClaudeResult(file, *result); });
    });
}

void TranscriptActivity::probeOtherAgentsFile(const TranscriptFileFacts& file)
{
    m_queue.async([weak = std::weak_ptr(m_self), probe = m_readers.endsInterrupted, file] {
        const bool interrupted = probe(file.path);
        postToMain<TranscriptActivity>(weak, [file, interrupted](TranscriptActivity& self) {
            // The watcher's general handling, which it left to this answer.
            if (!self.m_lifecycle.applySessionFileParse(file, nullptr, interrupted))
                self.m_refresh.refresh(false);
        });
    });
}

void TranscriptActivity::applyClaudeResult(const TranscriptFileFacts& file, const ClaudeTranscriptRead& read)
{
    // When the turn tracking does not take the read, the file gets the general handling, with no
    // rollout but with the interrupted flag from this read.
    if (!m_lifecycle.claudeTurns().applyRead(file.sessionId, file.path, read))
        m_lifecycle.applySessionFileParse(file, nullptr, read.endsInterrupted);
}
