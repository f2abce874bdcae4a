/*
 * Holds back a stop's "turn done" signal until the transcript read shows the turn as done, or the
 * reads run out. Each pass goes through settle(), which either emits turnDone or arms a keyed
 * timer whose background read leads back to settle(). The wait's data travels by value through
 * that loop, so only the timers are stored here.
 */
#include "session/StopAnswerWaits.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/BackgroundSteps.h"
#include "session/KeyedTimers.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptReads.h"

namespace {

constexpr double kAnswerRereadSecs = 0.1;
// The read handed to wait() counts as the first, so 19 rereads follow at most: about 1.9 seconds
// of delay plus reading time.
constexpr int kAnswerMaxReads = 20;

}  // namespace

StopAnswerWaits::StopAnswerWaits(std::shared_ptr<Clock> clock, const StoppedSessions& stops, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_stops(stops)
{
}

StopAnswerWaits::~StopAnswerWaits() = default;

void StopAnswerWaits::wait(const QString& sessionId, const QString& sessionFile, const QDateTime& stopDate,
                           const QString& answer, const ClaudeTranscriptRead& read)
{
    settle({.sessionId = sessionId, .sessionFile = sessionFile, .stopDate = stopDate, .answer = answer}, read);
}

void StopAnswerWaits::settle(Wait wait, ClaudeTranscriptRead read)
{
    // Checked on every pass, because the session's stop may have changed while the timer or the
    // read was running.
    if (!m_stops.isStoppedAt(wait.sessionId, wait.stopDate))
        return;
    if (read.parsed.lastMsgType != QLatin1String("done")) {
        if (++wait.reads < kAnswerMaxReads && !wait.sessionFile.isEmpty()) {
            reread(wait);
            return;
        }
        debugLog(QStringLiteral("markSessionsDone: answer not in the transcript, completing from the stop sid=") +
                 wait.sessionId);
        // Rewrites the last read so that receivers see a normally finished turn. A wait without a
        // transcript file gets here on its first pass.
        read.parsed.lastMsgType = QStringLiteral("done");
        read.parsed.assistant = wait.answer;
        read.parsed.lastEntryIsUser = false;
        read.endsInterrupted = false;
    }
    emit turnDone(wait.sessionId, wait.sessionFile, read);
}

void StopAnswerWaits::reread(const Wait& wait)
{
    startKeyedTimer(*m_clock, m_timers, wait.sessionId, kAnswerRereadSecs, [this, wait] {
        runInBackgroundFor<StopAnswerWaits>(this, [wait](const auto& post) {
            ClaudeTranscriptRead read = TranscriptReads::readClaudeTranscript(wait.sessionFile);
            post([wait, read = std::move(read)](StopAnswerWaits& waits) { waits.settle(wait, read); });
        });
    });
}
