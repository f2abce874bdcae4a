#pragma once

#include <QString>

/// Recordings of real agent runs kept in tests/fixtures/agents (see its README): transcripts,
/// rollouts, hook payloads and terminal screens. `relative` is a path inside that folder.
[[nodiscard]] QString agentRecording(const QString& relative);
