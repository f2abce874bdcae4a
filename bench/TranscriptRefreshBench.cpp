// How long a prompt written to a Claude Code transcript takes to show in the session model: the
// watcher's notice, the parse off the main thread and the model's update. Each append follows a
// quiet second, so the per-file parse interval never holds it back.
#include "agents/JsonlWatcher.h"
#include "app/TranscriptActivity.h"
#include "platform/TtyDevice.h"
#include "platform/Workspace.h"
#include "session/CodexPermissionDetector.h"
#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "session/IslandViewModel.h"
#include "session/SessionStore.h"
#include "support/IslandModelServices.h"
#include "transcripts/FolderChangeJournal.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

using namespace std::chrono_literals;

namespace {

// An appended prompt travels from the file to the watcher, through its callback to
// TranscriptActivity, and on to the view model, whose published session list is polled until the
// prompt shows. Everything is built in one function over a temporary home, which must be in place
// before the parts that look up paths are created. The main thread has to keep running events
// while it waits, because the update arrives through them; waitFor does that. Only the time from
// just before the append to the sighting is reported.
const QString kSessionId = QStringLiteral("5b9b061c-c2b5-413f-86a6-ba52570308c5");

// Compact JSON holds no raw line breaks, so the added newline is the only one and each call yields
// exactly one transcript record.
QByteArray promptLine(const QString& text)
{
    const QJsonObject line{{"type", "user"},
                           {"message", QJsonObject{{"role", "user"}, {"content", text}}},
                           {"timestamp", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                           {"cwd", "/work/bench"},
                           {"sessionId", kSessionId}};
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

// The file is closed on return, which flushes it, so the watcher can see the bytes as soon as this
// returns. A failed open or a short write gives false.
bool append(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

// Tests the condition first, so one that already holds returns without running events. Each pass
// over the events is limited to about 1 ms to keep the polling fine enough for timing.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
{
    const QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
    }
    return true;
}

bool showsPrompt(const IslandViewModel& model, const QString& prompt)
{
    const auto& list = model.sessionStore().published();
    return std::any_of(list.begin(), list.end(), [&](const ConversationReader::ConversationInfo& c) {
        return c.sessionId == kSessionId && c.lastUserMessage == prompt;
    });
}

void BM_PromptAppendToModel(benchmark::State& state)
{
    // Static because QCoreApplication keeps references to argc and argv, and because the library
    // may call a benchmark function more than once while only one application object may exist.
    static int argc = 1;
    static char name[] = "bench_transcript_refresh";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("home"));
    const QString temp = dir.filePath(QStringLiteral("tmp"));
    QDir().mkpath(temp);
    Paths::setRoots({home, temp, home + QStringLiteral("/.config"), home + QStringLiteral("/.local/share")});
    // The file name carries the same session ID that promptLine writes into the record and
    // showsPrompt looks for.
    const QString transcript = home + QStringLiteral("/.claude/projects/-work-bench/") + kSessionId + QStringLiteral(".jsonl");
    QDir().mkpath(QFileInfo(transcript).path());
    // Gives the watcher a file to find. The rounds count from 1, so this text is never mistaken
    // for a measured prompt.
    append(transcript, promptLine(QStringLiteral("Prompt 0")));

    const std::shared_ptr<Clock> clock = Clock::system();
    IslandModelServices services;
    // The session sources return empty lists, so they never supply the session themselves.
    IslandViewModel model(
        AccessibilityTrust::system(), TtyDevice::system(), Workspace::connectToDisplay({}), clock,
        SessionSources{[] { return QList<ConversationReader::ConversationInfo>{}; },
                       [](int, const QDateTime&) { return ConversationReader::ProjectHistory{}; },
                       [](const QDateTime&, int) { return QList<ConversationReader::ConversationInfo>{}; },
                       [](const QList<ConversationReader::ConversationInfo>&) { return QList<LocalDeviceProjectInfo>{}; }},
        services.provider, services.player);
    SerialQueue queue(QStringLiteral("vestibrook.codex-file-active"));
    CodexPermissionDetector codexPermissions(CodexDetectionParts{model.sessionStore(), model.permissionBoard(),
                                                                 model.terminalBindings(), model.lifecycle(), model,
                                                                 CodexPermissionProbes{}, clock});
    TranscriptActivity activity(model.lifecycle(), model.doneTurnGate(), model.permissionBoard(), model, codexPermissions,
                                queue, clock);
    JsonlWatcher::Settings settings;
    settings.temporaryDirectories = QStringList{temp};
    JsonlWatcher watcher(ConversationReader::FolderChangeJournal::shared(), settings, clock);
    // Set before watching starts, so that no notice goes unhandled. The watcher is declared after
    // `activity` and is therefore destroyed before the object its callback refers to.
    watcher.onFileActive = [&](const QString& path) { return activity.handleSessionFileActive(path); };
    watcher.startWatching();
    if (!waitFor([&] { return watcher.snapshot().watchedFiles.contains(transcript); })) {
        state.SkipWithError("transcript never watched");
        return;
    }

    int round = 0;
    for (auto _ : state) {
        QThread::msleep(1100);
        const QString prompt = QStringLiteral("Prompt %1").arg(++round);
        QElapsedTimer elapsed;
        elapsed.start();
        append(transcript, promptLine(prompt));
        if (!waitFor([&] { return showsPrompt(model, prompt); })) {
            state.SkipWithError("the prompt never reached the model");
            // Leaves the loop rather than the function, so the queue is still drained and the
            // roots are reset.
            break;
        }
        // Manual time is given in seconds: 25,000,000 ns becomes 0.025, shown as 25 ms. The sleep
        // above is not part of it.
        state.SetIterationTime(double(elapsed.nsecsElapsed()) / 1e9);
    }
    // Lets work already queued finish while the model and `activity` still exist.
    queue.sync([] {});
    Paths::resetRoots();
}
BENCHMARK(BM_PromptAppendToModel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
