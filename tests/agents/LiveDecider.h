#pragma once

#include "HookTestSupport.h"
#include "agents/HookInstaller.h"
#include "platform/TtyDevice.h"
#include "session/IslandViewModel.h"
#include "session/PermissionDecider.h"
#include "session/PermissionHookLink.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeSessionServices.h"
#include "support/FakeWorkspace.h"
#include "support/IslandModelServices.h"
#include "terminal/TerminalInputInjector.h"

#include <QDateTime>

#include <memory>

/// The installed hook scripts (with the built helper) reporting to a live watcher, and the session
/// model, the hook link and the decider wired to it as the app wires them: a blocking hook's
/// request becomes a card, and a decision on the card comes back out of the hook. Made inside a
/// temporary home.
struct LiveDecider {
    LiveDecider()
    {
        useBuiltHookHelper();
        HookInstaller::installAll();
        live.watcher.onWaitingRequest = [](const EventWatcher::Event& event) { return PermissionHookLink::takesUp(event.event); };
        live.watcher.onWaitAbandoned = [this](const QString& id) { link.abandon(id); };
        const auto record = live.watcher.onRawEvent;
        live.watcher.onRawEvent = [this, record](const QString& event, const QJsonObject& payload) {
            record(event, payload);
            model.handleEvent(event, payload);
            link.settle(event, payload);
        };
    }
    Q_DISABLE_COPY_MOVE(LiveDecider)

    LiveWatcher live;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    IslandModelServices services;
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(), workspace, clock,
                          emptySessionSources(), services.provider, services.player};
    PermissionHookLink link{model.permissionBoard(), live.watcher};
    TerminalInputInjector injector{TerminalInputInjector::Dependencies::system(workspace)};
    PermissionDecider decider{model, PermissionDecider::Roads::standard(link, injector, workspace, noTerminalFound),
                              clock};
};
