#pragma once

// Recorded Claude runs replayed through the app's event path: each hook payload goes through the
// installed hook scripts and the live socket to the model, each transcript write through the
// transcript reader and its handling, and refreshes read the temporary home's sessions.

#include "HookTestSupport.h"
#include "platform/TtyDevice.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "SessionModelFixture.h"

#include "agents/HookInstaller.h"
#include "session/DoneCardQueue.h"
#include "session/PermissionHookLink.h"

#include "platform/Paths.h"
#include "session/ClaudeTranscriptTurns.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/TranscriptReads.h"
#include "support/FakeProcTree.h"
#include "support/FakeWorkspace.h"
#include "support/IslandModelServices.h"
#include "support/Recordings.h"
#include "transcripts/Caches.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

/// One recorded run: its transcript's rows and its hooks, with the transcript moved into the
/// temporary home and its times moved to the test's clock.
class RecordedRun {
public:
    RecordedRun(const QString& run, const QString& sessionId, const QDateTime& start, const TempHome& home)
        : RecordedRun(run, run, sessionId, start, home)
    {
    }

    /// The hooks of `hooksRun` over the transcript of `transcriptRun`, whose rows are rewritten
    /// to `sessionId` (and by `edits`, pairs of recorded and new text).
    RecordedRun(const QString& hooksRun, const QString& transcriptRun, const QString& sessionId, const QDateTime& start,
                const TempHome& home, const QList<std::pair<QByteArray, QByteArray>>& edits = {})
        : m_sessionId(sessionId),
          m_path(home.write(QStringLiteral(".claude/projects/-home-dev-project/") + sessionId + QStringLiteral(".jsonl"),
                            {})),
          m_hooks(recordedHooks(hooksRun))
    {
        const QDir folder(agentRecording(transcriptRun + QStringLiteral("/transcripts/-home-dev-project")));
        const QStringList files = folder.entryList({QStringLiteral("*.jsonl")}, QDir::Files);
        QFile file(folder.filePath(files.value(0)));
        if (file.open(QIODevice::ReadOnly)) {
            QByteArray content = file.readAll();
            const QByteArray recordedId = QFileInfo(file.fileName()).completeBaseName().toUtf8();
            content.replace(recordedId, sessionId.toUtf8());
            for (const auto& [from, to] : edits)
                content.replace(from, to);
            m_rows = content.split('\n');
        }
        m_shiftSecs = firstTime().secsTo(start);
    }

    [[nodiscard]] const QString& path() const { return m_path; }
    [[nodiscard]] qsizetype rowCount() const { return m_rows.size(); }
    [[nodiscard]] QByteArray row(qsizetype index) const { return m_rows.value(index); }

    /// Appends rows [from, to) of the recording, their times shifted.
    void writeRows(qsizetype from, qsizetype to) const
    {
        QByteArray out;
        for (qsizetype i = from; i < to && i < m_rows.size(); ++i)
            if (!m_rows.at(i).isEmpty())
                out += shifted(m_rows.at(i)) + '\n';
        appendRaw(out);
    }

    void appendRaw(const QByteArray& rows) const
    {
        QFile file(m_path);
        if (file.open(QIODevice::Append))
            file.write(rows);
    }

    /// Rows [from, to) written at `at`: their times and the file's modification date follow the
    /// test's clock, as the agent writes them while the user waits or answers.
    void writeRowsAt(qsizetype from, qsizetype to, const QDateTime& at)
    {
        const QDateTime recorded = lastTime(from, to);
        if (recorded.isValid())
            m_shiftSecs = recorded.secsTo(at);
        writeRows(from, to);
        QFile file(m_path);
        if (file.open(QIODevice::Append))
            file.setFileTime(at, QFileDevice::FileModificationTime);
    }

    /// The n-th recorded hook of `event`, pointing at the moved transcript.
    [[nodiscard]] QJsonObject hook(const QString& event, int nth = 0) const
    {
        for (const RecordedHook& hook : m_hooks)
            if (hook.event == event && nth-- == 0) {
                QJsonObject payload = hook.payload;
                payload.insert(QStringLiteral("transcript_path"), m_path);
                return payload;
            }
        ADD_FAILURE() << "no recorded " << event.toStdString();
        return {};
    }

private:
    [[nodiscard]] static QDateTime stampOf(const QByteArray& row)
    {
        const QString stamp = QJsonDocument::fromJson(row).object().value(QLatin1String("timestamp")).toString();
        return stamp.isEmpty() ? QDateTime() : QDateTime::fromString(stamp, Qt::ISODateWithMs);
    }

    [[nodiscard]] QDateTime firstTime() const
    {
        for (const QByteArray& row : m_rows)
            if (const QDateTime time = stampOf(row); time.isValid())
                return time;
        return {};
    }

    /// The recorded time of the last stamped row of [from, to).
    [[nodiscard]] QDateTime lastTime(qsizetype from, qsizetype to) const
    {
        for (qsizetype i = std::min(to, m_rows.size()) - 1; i >= from; --i)
            if (const QDateTime time = stampOf(m_rows.at(i)); time.isValid())
                return time;
        return {};
    }

    [[nodiscard]] QByteArray shifted(const QByteArray& row) const
    {
        static const QRegularExpression stamp(QStringLiteral("\"timestamp\":\\s*\"([^\"]+)\""));
        QString text = QString::fromUtf8(row);
        const auto match = stamp.match(text);
        if (!match.hasMatch())
            return row;
        const QDateTime time = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs).addSecs(m_shiftSecs);
        text.replace(match.capturedStart(1), match.capturedLength(1),
                     time.toUTC().toString(Qt::ISODateWithMs));
        return text.toUtf8();
    }

    QString m_sessionId;
    QString m_path;
    QList<RecordedHook> m_hooks;
    QList<QByteArray> m_rows;
    qint64 m_shiftSecs = 0;
};

class TurnEndsTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        trust->trusted = true;
        model = std::make_unique<IslandViewModel>(trust, TtyDevice::system(), std::make_shared<FakeWorkspace>(), clock,
                                                  SessionSources::standard(clock), services.provider, services.player);
        link = std::make_unique<PermissionHookLink>(model->permissionBoard(), live.watcher);
        useBuiltHookHelper();
        HookInstaller::installAll();
        ASSERT_TRUE(live.watcher.isListening());
        // Wired as the app wires it.
        live.watcher.onWaitingRequest = [](const EventWatcher::Event& event) {
            return PermissionHookLink::takesUp(event.event);
        };
        live.watcher.onWaitAbandoned = [this](const QString& id) { link->abandon(id); };
        const auto record = live.watcher.onRawEvent;
        live.watcher.onRawEvent = [this, record](const QString& event, const QJsonObject& payload) {
            record(event, payload);
            model->handleEvent(event, payload);
            link->settle(event, payload);
        };
    }

    void TearDown() override
    {
        for (const auto& request : waitingRequests)
            finishScript(*request, std::chrono::milliseconds(0));
        link.reset();
        model.reset();
        QThreadPool::globalInstance()->waitForDone();
        processEventsFor(std::chrono::milliseconds(5));
        systemProcesses.reset();
        // The agent seen running here must not count as recently running in the next test.
        ConversationReader::resetCachesForTesting();
    }

    /// The payload through the installed hook script, as the agent runs it.
    void hook(const QString& event, const QJsonObject& payload)
    {
        deliverHook(event, payload);
        settle();
    }

    /// The hook delivered to the model, with the work it started still under way.
    void deliverHook(const QString& event, const QJsonObject& payload)
    {
        const qsizetype before = live.events.size();
        const ScriptRun run =
            runScript(HookInstaller::hookScriptPath(), QJsonDocument(payload).toJson(QJsonDocument::Compact));
        ASSERT_EQ(run.exitCode, 0) << run.standardError.toStdString();
        ASSERT_TRUE(live.waitForEvents(before + 1)) << event.toStdString();
    }

    /// The agent's process runs, as it does for the whole of an interactive session.
    void agentRuns()
    {
        processes.add(FakeProcess(kAgentPid, QStringLiteral("claude")).tty(3));
        systemProcesses.emplace(processes);
        ConversationReader::resetCachesForTesting();
    }

    /// The blocking permission hook, left waiting for its answer as the agent leaves it.
    void askPermission(const QJsonObject& payload)
    {
        waitingRequests.push_back(startScript(HookInstaller::permissionRequestHookScriptPath(),
                                              QJsonDocument(payload).toJson(QJsonDocument::Compact)));
        const QString sessionId = payload.value(QStringLiteral("session_id")).toString();
        ASSERT_TRUE(waitUntil([&] { return permissionCards(sessionId) > 0; })) << "the card shows";
        settle();
    }

    /// The agent gives up its waiting permission hooks, as it does once the prompt is answered
    /// in the terminal.
    void cancelPermissionHooks()
    {
        for (const auto& request : waitingRequests)
            finishScript(*request, std::chrono::milliseconds(0));
        waitingRequests.clear();
        settle();
    }

    /// The transcript's change as the watcher hands it over: read off the main thread, then handled.
    void transcriptChanged(const RecordedRun& run, const QString& sessionId)
    {
        const ClaudeTranscriptRead read = TranscriptReads::readClaudeTranscript(run.path());
        if (!model->lifecycle().claudeTurns().applyRead(sessionId, run.path(), read))
            model->lifecycle().applySessionFileParse(TranscriptFileFacts::fromPath(run.path()), nullptr, read.endsInterrupted);
        settle();
    }

    void refresh()
    {
        model->refresh(true);
        settle();
    }

    void settle()
    {
        for (int round = 0; round < 4; ++round) {
            waitUntil([this] { return !model->refreshCoordinator().isRefreshing(); });
            QThreadPool::globalInstance()->waitForDone();
            processEventsFor(std::chrono::milliseconds(10));
        }
    }

    void advance(double seconds)
    {
        clock->advance(std::chrono::milliseconds(qint64(seconds * 1000)));
        settle();
    }

    [[nodiscard]] std::optional<ConversationInfo> published(const QString& sessionId) const
    {
        for (const ConversationInfo& c : model->sessionStore().published())
            if (c.sessionId == sessionId)
                return c;
        return std::nullopt;
    }

    // Counted for the session alone: the model also lists the sessions of agents that other
    // tests run on the machine, with their own cards.
    [[nodiscard]] qsizetype permissionCards(const QString& sessionId) const
    {
        const auto& cards = model->permissionBoard().cards().rows();
        return std::count_if(cards.begin(), cards.end(), [&](const PermissionInfo& c) { return c.sessionId == sessionId; });
    }

    [[nodiscard]] qsizetype doneCards(const QString& sessionId) const
    {
        const auto& cards = model->doneCards().cards();
        return std::count_if(cards.begin(), cards.end(), [&](const ConversationInfo& c) { return c.sessionId == sessionId; });
    }

    /// The session no longer shows as running: completed, no tool and no card of its own.
    void expectEnded(const QString& sessionId, const char* when)
    {
        SCOPED_TRACE(when);
        const auto session = published(sessionId);
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->state, SessionState::completed);
        EXPECT_EQ(permissionCards(sessionId), 0);
        EXPECT_EQ(doneCards(sessionId), 0) << "an interrupted turn raises no done card";
    }

    /// A minute of refreshes every five seconds.
    void refreshForAMinute()
    {
        for (int pass = 0; pass < 12; ++pass) {
            advance(5);
            refresh();
        }
    }

    /// The recorded run up to its tool call: the session starts, the prompt is taken and the
    /// call starts, with the transcript ending in the call; `permission`: its request waits.
    void runToToolCall(const RecordedRun& run, const QString& sessionId, bool permission)
    {
        run.writeRows(0, 5);
        hook(QStringLiteral("SessionStart"), run.hook(QStringLiteral("SessionStart")));
        refresh();
        run.writeRows(5, 27);
        hook(QStringLiteral("UserPromptSubmit"), run.hook(QStringLiteral("UserPromptSubmit")));
        transcriptChanged(run, sessionId);
        advance(1);
        run.writeRows(27, 29);
        transcriptChanged(run, sessionId);
        hook(QStringLiteral("PreToolUse"), run.hook(QStringLiteral("PreToolUse")));
        if (permission)
            askPermission(run.hook(QStringLiteral("PermissionRequest")));
        advance(2);
        refresh();
        const auto running = published(sessionId);
        ASSERT_TRUE(running.has_value());
        ASSERT_EQ(running->state, permission ? SessionState::permission : SessionState::active);
        ASSERT_EQ(permissionCards(sessionId), permission ? 1 : 0);
    }

    static constexpr pid_t kAgentPid = 4242;
    FakeProcTree processes;
    std::optional<ScopedSystemProcessTable> systemProcesses;
    LiveWatcher live;
    std::shared_ptr<FakeAccessibilityTrust> trust = std::make_shared<FakeAccessibilityTrust>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    IslandModelServices services;
    std::unique_ptr<IslandViewModel> model;
    std::unique_ptr<PermissionHookLink> link;
    std::vector<std::unique_ptr<QProcess>> waitingRequests;
};
