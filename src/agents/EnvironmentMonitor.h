#pragma once

#include "shared/Agent.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class ProcessTable;
class Workspace;

/// Context about each agent program for the session model: the application hosting its
/// process (the terminal or editor it runs in) and its latest log line, split into the last
/// prompt typed and the last response. Results go out through the on... callbacks, on the
/// main thread; the model that owns the monitor assigns them.
class EnvironmentMonitor : public QObject {
    Q_OBJECT
public:
    /// The answer when no hosting application is found.
    static inline const QString defaultTerminalName = QStringLiteral("Terminal");
    /// Ancestors looked at above the agent's process.
    static constexpr int maxAncestorSteps = 10;

    /// `processTable` and `workspace` are required: the searches read them on the pool.
    EnvironmentMonitor(std::shared_ptr<ProcessTable> processTable, std::shared_ptr<Workspace> workspace,
                       QObject* parent = nullptr);
    ~EnvironmentMonitor() override;

    /// Starts the search for the agent's hosting application in the background and returns at
    /// once; `onTerminalApp` receives the name. Any thread.
    void detect(Agent agent);

    /// Updates the last line, prompt and response of the agent. Main thread.
    void recordOutputLine(const QString& line, Agent agent);

    std::function<void(Agent, const QString& name)> onTerminalApp;
    std::function<void(Agent, const QString& line)> onLastLogLine;    ///< first 120 characters
    std::function<void(Agent, const QString& prompt)> onLastPrompt;   ///< first 100 characters
    std::function<void(Agent, const QString& text)> onLastResponse;   ///< first 150 characters

private:
    std::shared_ptr<ProcessTable> m_processTable;
    std::shared_ptr<Workspace> m_workspace;
};
