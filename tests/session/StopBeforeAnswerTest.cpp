// A Claude turn that ends with its Stop hook, replayed with the agent's real timing: the agent
// runs the Stop before the answer's row lands in the transcript, its process keeps running, and
// reads of the transcript taken before the Stop, or refreshes, may be handled after it. Each turn
// shows its done card, once, within a second of its answer.

#include "RecordedTurnsFixture.h"
#include "session/DoneCardQueue.h"
#include "session/ClaudeTranscriptTurns.h"
#include "session/SessionLifecycle.h"

#include <QSemaphore>

namespace {

const QString kStoppedTuiSession = QStringLiteral("22924636-fa97-44e6-a966-4436db9fafe9");
const QString kTuiAnswer = QStringLiteral("Created hello.txt and notes.md.");
// claude-tui rows: the prompt ends at 27, the tool calls and their results at 44, the answer is 44.
constexpr qsizetype kTuiPromptRows = 27;
constexpr qsizetype kTuiAnswerRow = 44;

const QString kQuestionSession = QStringLiteral("cdc2eb24-fe2a-4a03-9c79-31ea44b49ae3");
const QString kQuestionAnswer = QStringLiteral("Blue it is: the notes will use blue.");
// claude-question-turn rows: the prompt ends at 23, the question at 25, its answer's result and
// the next request at 39, the answer is 39.
constexpr qsizetype kQuestionPromptRows = 23;
constexpr qsizetype kQuestionAskedRows = 25;
constexpr qsizetype kQuestionAnswerRow = 39;

/// Holds back the work the app hands to its thread pool until opened, as a busy machine does.
class PoolGate {
public:
    PoolGate() : m_maxThreads(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->waitForDone();
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        QSemaphore started;
        QThreadPool::globalInstance()->start([this, &started] {
            started.release();
            m_open.acquire();
        });
        started.acquire();
    }
    ~PoolGate() { open(); }
    Q_DISABLE_COPY_MOVE(PoolGate)

    void open()
    {
        if (std::exchange(m_opened, true))
            return;
        m_open.release();
        QThreadPool::globalInstance()->waitForDone();
        QThreadPool::globalInstance()->setMaxThreadCount(m_maxThreads);
    }

private:
    int m_maxThreads;
    QSemaphore m_open;
    bool m_opened = false;
};

}  // namespace

class StopBeforeAnswerTest : public TurnEndsTest {
protected:
    void SetUp() override
    {
        TurnEndsTest::SetUp();
        agentRuns();
        QObject::connect(&model->doneCards(), &DoneCardQueue::cardsChanged, [this] {
            for (const ConversationInfo& card : model->doneCards().cards())
                shownTexts[card.sessionId].insert(card.lastAssistantMessage.value_or(QString()));
        });
    }

    /// Every text a card of each session showed, placeholders (no text) included.
    QHash<QString, QSet<QString>> shownTexts;

    /// The session starts and its prompt is taken: `promptRows` of the transcript are written.
    void startTurn(RecordedRun& run, const QString& sid, qsizetype promptRows)
    {
        run.writeRowsAt(0, 5, clock->now());
        hook(QStringLiteral("SessionStart"), run.hook(QStringLiteral("SessionStart")));
        refresh();
        run.writeRowsAt(5, promptRows, clock->now());
        hook(QStringLiteral("UserPromptSubmit"), run.hook(QStringLiteral("UserPromptSubmit")));
        transcriptChanged(run, sid);
    }

    /// The question turn runs up to its answered question, a second after it was asked; the
    /// answer is still to be written.
    void answerQuestionAfterASecond(RecordedRun& run)
    {
    startTurn(run, kQuestionSession, kQuestionPromptRows);
    run.writeRowsAt(kQuestionPromptRows, kQuestionAskedRows, clock->now());
    transcriptChanged(run, kQuestionSession);
    hook(QStringLiteral("PreToolUse"), run.hook(QStringLiteral("PreToolUse")));
    advance(1);
    run.writeRowsAt(kQuestionAskedRows, kQuestionAnswerRow, clock->now());
    hook(QStringLiteral("PostToolUse"), run.hook(QStringLiteral("PostToolUse")));
    transcriptChanged(run, kQuestionSession);
    }

    /// The done cards queued for the session, by their answers.
    [[nodiscard]] QStringList cardsOf(const QString& sid) const
    {
        QStringList answers;
        for (const ConversationInfo& card : model->doneCards().cards())
            if (card.sessionId == sid)
                answers << card.lastAssistantMessage.value_or(QString());
        return answers;
    }

    /// Within a second of the answer the turn has ended with its one card, which shows the
    /// answer, and a minute on it has no second one.
    void expectOneCard(const QString& sid, const QString& answer)
    {
        advance(0.5);
        advance(0.5);
        const QStringList cards = cardsOf(sid);
        ASSERT_EQ(cards.size(), 1) << "within a second of the answer";
        EXPECT_TRUE(cards.first().contains(answer)) << cards.first().toStdString();
        ASSERT_TRUE(published(sid).has_value());
        EXPECT_EQ(published(sid)->state, SessionState::completed);
        for (int pass = 0; pass < 6; ++pass) {
            advance(5);
            refresh();
        }
        EXPECT_LE(cardsOf(sid).size(), 1) << "one card per turn";
        EXPECT_EQ(published(sid)->state, SessionState::completed) << "a minute on";
        for (const QString& text : shownTexts.value(sid))
            EXPECT_TRUE(text.isEmpty() || text.contains(answer)) << "a card showed " << text.toStdString();
    }
};

// A read of the transcript taken while the tools ran is handled a few ms after the Stop: it shows
// the turn still working, and must not undo the stop.
TEST_F(StopBeforeAnswerTest, AReadFromBeforeTheStopDoesNotUndoIt)
{
    RecordedRun run(QStringLiteral("claude-tui"), kStoppedTuiSession, clock->now(), tempHome);
    startTurn(run, kStoppedTuiSession, kTuiPromptRows);
    advance(18);
    run.writeRowsAt(kTuiPromptRows, kTuiAnswerRow, clock->now());
    transcriptChanged(run, kStoppedTuiSession);
    const ClaudeTranscriptRead beforeTheStop = TranscriptReads::readClaudeTranscript(run.path());
    ASSERT_EQ(beforeTheStop.parsed.lastMsgType, QStringLiteral("working"));
    refresh();

    hook(QStringLiteral("Stop"), run.hook(QStringLiteral("Stop")));
    model->lifecycle().claudeTurns().applyRead(kStoppedTuiSession, run.path(), beforeTheStop);
    settle();
    run.writeRowsAt(kTuiAnswerRow, run.rowCount(), clock->now());
    transcriptChanged(run, kStoppedTuiSession);
    expectOneCard(kStoppedTuiSession, kTuiAnswer);
}

// Between the Stop's arrival and the read it starts, the transcript shows the answer while the
// agent still runs (the long-think hold): that activity is no newer prompt, and the stop stands.
TEST_F(StopBeforeAnswerTest, ActivitySeenWhileTheStopIsReadIsNoNewPrompt)
{
    RecordedRun run(QStringLiteral("claude-question-turn"), kQuestionSession, clock->now(), tempHome);
    answerQuestionAfterASecond(run);

    {
        PoolGate busy;
        deliverHook(QStringLiteral("Stop"), run.hook(QStringLiteral("Stop")));
        clock->advance(std::chrono::milliseconds(20));
        run.writeRowsAt(kQuestionAnswerRow, run.rowCount(), clock->now());
        model->lifecycle().claudeTurns().applyRead(kQuestionSession, run.path(), TranscriptReads::readClaudeTranscript(run.path()));
    }
    settle();
    expectOneCard(kQuestionSession, kQuestionAnswer);
}

// The question waits for minutes; once answered, the agent stops before its answer lands and the
// refresh the stop asks for completes the session before the transcript's change is handled.
TEST_F(StopBeforeAnswerTest, AQuestionAnsweredMinutesLaterStillEndsWithItsCard)
{
    RecordedRun run(QStringLiteral("claude-question-turn"), kQuestionSession, clock->now(), tempHome);
    startTurn(run, kQuestionSession, kQuestionPromptRows);
    run.writeRowsAt(kQuestionPromptRows, kQuestionAskedRows, clock->now());
    transcriptChanged(run, kQuestionSession);
    hook(QStringLiteral("PreToolUse"), run.hook(QStringLiteral("PreToolUse")));
    for (int pass = 0; pass < 36; ++pass) {
        advance(5);
        refresh();
    }
    run.writeRowsAt(kQuestionAskedRows, kQuestionAnswerRow, clock->now());
    hook(QStringLiteral("PostToolUse"), run.hook(QStringLiteral("PostToolUse")));
    transcriptChanged(run, kQuestionSession);

    hook(QStringLiteral("Stop"), run.hook(QStringLiteral("Stop")));
    refresh();
    run.writeRowsAt(kQuestionAnswerRow, run.rowCount(), clock->now());
    transcriptChanged(run, kQuestionSession);
    expectOneCard(kQuestionSession, kQuestionAnswer);
}


// The question is answered at once and the refresh the stop asks for reads the transcript before
// the answer lands, when its last text is the one written ahead of the question: every card the
// turn shows holds the answer.
TEST_F(StopBeforeAnswerTest, EveryCardOfAQuickQuestionTurnHoldsItsAnswer)
{
    RecordedRun run(QStringLiteral("claude-question-turn"), kQuestionSession, clock->now(), tempHome);
    answerQuestionAfterASecond(run);

    hook(QStringLiteral("Stop"), run.hook(QStringLiteral("Stop")));
    refresh();
    clock->advance(std::chrono::milliseconds(50));
    run.writeRowsAt(kQuestionAnswerRow, run.rowCount(), clock->now());
    transcriptChanged(run, kQuestionSession);
    expectOneCard(kQuestionSession, kQuestionAnswer);
}
