#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

/// Recordings of real agent runs kept in tests/fixtures/agents (see its README): transcripts,
/// rollouts, hook payloads and terminal screens. `relative` is a path inside that folder.
[[nodiscard]] QString agentRecording(const QString& relative);

/// One hook event of a recorded run: its name and the payload the agent sent.
struct RecordedHook {
    QString event;
    QJsonObject payload;
};

/// The hook events of a recorded run (tests/fixtures/agents/<run>/hooks.jsonl), in firing order.
[[nodiscard]] QList<RecordedHook> recordedHooks(const QString& run);

/// The first recorded hook of `event` in a run.
[[nodiscard]] RecordedHook recordedHook(const QString& run, const QString& event);
