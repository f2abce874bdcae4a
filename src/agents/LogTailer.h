#pragma once

#include "shared/Agent.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class SerialQueue;

/// Follows the newest log file of a running agent (Claude Code, aider, Codex) and hands each
/// batch of new, complete lines to `onOutput`. Files are watched through inotify and read on
/// the queue "vestibrook.logtailer"; a line cut across two writes is delivered once, whole.
/// When a newer log file appears in the followed file's folder, tailing moves on to it.
/// startTailing, stopTailing and onOutput belong to the main thread.
class LogTailer : public QObject {
    Q_OBJECT
public:
    /// Longest line delivered, in whole characters; longer lines are dropped.
    static constexpr qsizetype maxLineCharacters = 10'000;
    /// Bytes read from a file at one go.
    static constexpr qsizetype readChunkBytes = 1'000'000;

    explicit LogTailer(QObject* parent = nullptr);
    ~LogTailer() override;

    /// The agents with a known log folder: ~/.claude/logs, ~/.aider/logs, ~/.codex/logs.
    [[nodiscard]] static std::map<Agent, QString> logDirectories();
    /// Full path of the most recently modified "*.log" or "*.txt" regular file in `folder`
    /// (symbolic links and entries resolving outside the folder left out); absent when none.
    [[nodiscard]] static std::optional<QString> latestLogFile(const QString& folder);

    /// Follows `path` from its current end. An unopenable file is ignored. The caller stops an
    /// earlier tail of the same agent first.
    void startTailing(Agent agent, const QString& path);
    /// Stops following the agent's file; nothing more is delivered from it. No-op when not followed.
    void stopTailing(Agent agent);
    [[nodiscard]] bool isTailing(Agent agent) const;

    /// New lines of an agent's log, several joined by line feeds; on the main thread.
    std::function<void(Agent, const QString&)> onOutput;

private:
    class Reader;

    void deliver(Agent agent, quint64 generation, const QString& text);

    std::unique_ptr<SerialQueue> m_queue;
    std::shared_ptr<Reader> m_reader;   // lives on the queue
    std::map<Agent, quint64> m_generations;
    quint64 m_nextGeneration = 1;
};
