#pragma once

#include "SessionModelFixture.h"
#include "session/PromptActivation.h"
#include "session/SessionLifecycle.h"
#include "session/TerminalBindings.h"
#include "platform/Paths.h"
#include "support/FakeSessionServices.h"
#include "support/FakeTtyDevice.h"
#include "support/Recordings.h"
#include "transcripts/ConversationInfo.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>

/// The session model over a fake clock that starts at the real time (so files written by the test
/// read as fresh), a recording mirror and scans held back: the lifecycle's own changes are what
/// the tests see, never a merge.
class LifecycleTest : public SessionModelTest {
protected:
    void SetUp() override
    {
        clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
        ttys = ttyDevice;
        SessionModelTest::SetUp();
        holdScans = true;
        model->setSessionMirror(&mirror);
        model->codexChecks().set(&codexChecks);
        model->setSessionTerminals(&terminals);
    }

    void TearDown() override
    {
        holdScans = false;
        gate.release(100);
        SessionModelTest::TearDown();
    }

    /// Copies a recorded file into the temporary home; returns its path there.
    QString copyRecording(const QString& relative, const QString& target)
    {
        QFile file(agentRecording(relative));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << relative.toStdString();
        return tempHome.write(target, file.readAll());
    }

    /// Runs queued main-thread work and the background reads it starts (not a held scan).
    void drain()
    {
        for (int round = 0; round < 3; ++round) {
            processEventsFor(std::chrono::milliseconds(20));
        }
    }

    /// Activates the session the prompt names once its transcript is read; whether it was.
    bool activate(const QJsonObject& prompt)
    {
        auto activated = std::make_shared<std::optional<bool>>();
        model->promptActivation().markSessionsActive(prompt, [activated](bool result) { *activated = result; });
        EXPECT_TRUE(waitUntil([&] { return activated->has_value(); }));
        return activated->value_or(false);
    }

    void advance(double seconds)
    {
        clock->advance(std::chrono::milliseconds(static_cast<qint64>(seconds * 1000)));
        drain();
    }

    [[nodiscard]] ConversationReader::ConversationInfo published(const QString& sessionId) const
    {
        for (const auto& c : model->sessionStore().published())
            if (c.sessionId == sessionId)
                return c;
        ADD_FAILURE() << "no published session " << sessionId.toStdString();
        return {};
    }

    /// Lines of the debug trace that contain `text`.
    [[nodiscard]] int traceLines(const QString& text) const
    {
        QFile file(*Paths::runtimeFile(QStringLiteral("vb-debug.log")));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return int(QString::fromUtf8(file.readAll()).count(text));
    }

    RecordingSessionMirror mirror;
    FakeCodexPermissionChecks codexChecks;
    FakeSessionTerminals terminals;
    std::shared_ptr<FakeTtyDevice> ttyDevice = std::make_shared<FakeTtyDevice>();
};
