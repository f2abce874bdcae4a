#pragma once

#include "platform/TtyDevice.h"
#include "session/IslandViewModel.h"
#include "session/ProjectHistory.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionStore.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeWorkspace.h"
#include "support/IslandModelServices.h"
#include "support/TempHome.h"

#include <QSemaphore>
#include <QThreadPool>

#include <atomic>
#include <mutex>

/// A session record of `id` modified at `modified`, in `state`, of project "proj".
inline ConversationReader::ConversationInfo sessionRecord(
    const QString& id, const QDateTime& modified,
    ConversationReader::SessionState state = ConversationReader::SessionState::active)
{
    return {.projectName = QStringLiteral("proj"),
            .projectPath = QStringLiteral("/work/proj"),
            .sessionFile = QStringLiteral("/work/proj/") + id + QStringLiteral(".jsonl"),
            .sessionId = id,
            .lastModified = modified,
            .state = state};
}

/// The session ids of a list, in order.
inline QStringList sessionIds(const QList<ConversationReader::ConversationInfo>& list)
{
    QStringList ids;
    for (const auto& conversation : list)
        ids << conversation.sessionId;
    return ids;
}

/// A session model over a fake clock and scripted sources: what a refresh reads, what the history
/// passes find. A scan can be held until the test lets it go.
class SessionModelTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        trust->trusted = true;
        remakeModel(scriptedSources());
    }

    /// Replaces the model by one that reads through `sources`; the services come with the first
    /// model, over the clock of that moment.
    void remakeModel(SessionSources sources)
    {
        model.reset();
        if (!services)
            services = std::make_unique<IslandModelServices>(clock);
        model = std::make_unique<IslandViewModel>(trust, ttys, workspace, clock, std::move(sources),
                                                  services->provider, services->player);
    }

    /// What a refresh reads, what the history passes find: the fixture's fields.
    SessionSources scriptedSources()
    {
        return {
            .recentConversations =
                [this] {
                    ++scans;
                    if (holdScans)
                        gate.acquire();
                    std::lock_guard lock(mutex);
                    return nextScan;
                },
            .projectHistory =
                [this](int, const QDateTime&) {
                    ++historyReads;
                    std::lock_guard lock(mutex);
                    return history;
                },
            .conversationsSince =
                [this](const QDateTime&, int) {
                    std::lock_guard lock(mutex);
                    return backfill;
                },
            .deviceProjects =
                [this](const QList<ConversationReader::ConversationInfo>& conversations) {
                    std::lock_guard lock(mutex);
                    QList<LocalDeviceProjectInfo> projects = diskProjects;
                    for (const auto& conversation : conversations)
                        if (std::none_of(projects.begin(), projects.end(),
                                         [&](const auto& p) { return p.projectPath == conversation.projectPath; }))
                            projects.append({.projectName = conversation.projectName,
                                             .projectPath = conversation.projectPath});
                    return projects;
                },
        };
    }

    void TearDown() override
    {
        holdScans = false;
        gate.release(100);
        model.reset();
        QThreadPool::globalInstance()->waitForDone();
        processEventsFor(std::chrono::milliseconds(5));
    }

    /// Lets the pool and the main loop run until no refresh or history pass is under way.
    [[nodiscard]] bool settle()
    {
        const bool idle = waitUntil([this] { return !model->refreshCoordinator().isRefreshing() && !model->projectHistory().isRefreshing(); });
        // Work posted back from the pool may start more background work once: two rounds drain it.
        for (int round = 0; round < 2; ++round) {
            QThreadPool::globalInstance()->waitForDone();
            processEventsFor(std::chrono::milliseconds(5));
        }
        return idle;
    }

    void setScan(const QList<ConversationReader::ConversationInfo>& conversations)
    {
        std::lock_guard lock(mutex);
        nextScan = conversations;
    }

    std::shared_ptr<FakeAccessibilityTrust> trust = std::make_shared<FakeAccessibilityTrust>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    /// The system's unless a fixture sets its own before the first model is made.
    std::shared_ptr<TtyDevice> ttys = TtyDevice::system();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::unique_ptr<IslandModelServices> services;
    std::unique_ptr<IslandViewModel> model;

    std::mutex mutex;
    QList<ConversationReader::ConversationInfo> nextScan;
    ConversationReader::ProjectHistory history;
    QList<ConversationReader::ConversationInfo> backfill;
    QList<LocalDeviceProjectInfo> diskProjects;
    std::atomic<int> scans{0};
    std::atomic<int> historyReads{0};
    std::atomic<bool> holdScans{false};
    QSemaphore gate;
};
