#pragma once

#include "terminal/CodexDesktopIPCClient.h"

#include <QString>

class Workspace;

/// A phone's prompt handed to the Codex desktop app's socket as a follower turn of its thread.
namespace CodexDesktopPrompt {

/// True once the app took the turn. An app with no window for the thread is asked to open the
/// thread through `workspace` and tried once more, a second later.
[[nodiscard]] bool send(Workspace& workspace, const QString& sessionId, const CodexDesktopIPCClient::TurnRequest& request);

}  // namespace CodexDesktopPrompt
