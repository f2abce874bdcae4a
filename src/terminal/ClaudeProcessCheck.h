#pragma once

#include <QString>

struct ProcessSnapshot;

/// Whether Claude runs on a terminal, from a process listing of "tty args" lines (as
/// "ps -axo tty,args" prints them). Pure functions.
namespace ClaudeProcessCheck {

/// A Claude process (not an "mcp serve" helper) on `ttyName` ("pts/3"); with
/// `requireSessionEvidence`, some Claude line must also name the session.
[[nodiscard]] bool isClaudeRunningOnTTY(const QString& listing, const QString& ttyName, const QString& sessionId,
                                        bool requireSessionEvidence);
/// "ttyRows=[...] detached=[...]": the Claude lines on the terminal, and those elsewhere that
/// name the session, each cut to 140 characters.
[[nodiscard]] QString claudeTTYDiagnostics(const QString& listing, const QString& ttyName, const QString& sessionId);

/// The listing of a process-table snapshot: "pts/3 <command line>" per process with a terminal.
[[nodiscard]] QString processListing(const ProcessSnapshot& snapshot);

}  // namespace ClaudeProcessCheck
