#include "agents/CodexRolloutFiles.h"

#include "agents/OffMainThread.h"
#include "platform/Paths.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDirIterator>

#include <QCoroTimer>

namespace CodexRolloutFiles {

std::optional<QString> findCodexRolloutFile(const QString& threadId, const std::optional<QString>& workingDirectory)
{
    const QString needle = u'-' + threadId + QStringLiteral(".jsonl");
    QDirIterator files(Paths::home(QStringLiteral(".codex/sessions")), {QStringLiteral("*.jsonl")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (!path.endsWith(needle))
            continue;
        if (!workingDirectory || workingDirectory->isEmpty() ||
            ConversationReader::parseCodexSessionMeta(path).cwd == *workingDirectory)
            return path;
    }
    return std::nullopt;
}

QCoro::Task<bool> waitForCodexRolloutFile(QString threadId, std::optional<QString> workingDirectory, int attempts,
                                          std::chrono::milliseconds pause)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::function<bool()> look = [threadId, workingDirectory] {
            return findCodexRolloutFile(threadId, workingDirectory).has_value();
        };
        const bool found = co_await offMainThread(look);
        if (found)
            co_return true;
        co_await QCoro::sleepFor(pause);
    }
    co_return false;
}

}  // namespace CodexRolloutFiles
