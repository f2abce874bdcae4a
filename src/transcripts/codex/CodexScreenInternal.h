#pragma once

// Steps of the Codex screen-prompt recogniser; not part of ConversationReader's interface.

#include "transcripts/codex/CodexApprovals.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace ConversationReader::detail {

/// A "key: value" line printed under a prompt, in screen order.
using CodexApprovalArgument = QPair<QString, QString>;

/// The text below a prompt still shows its option menu, with a key hint on one of its last three lines.
[[nodiscard]] bool codexApprovalOptionsVisible(const QString& text);
/// Up to 12 "key: value" lines, leaving out the option menu and the key hints.
[[nodiscard]] QList<CodexApprovalArgument> codexApprovalArgumentLines(const QString& text);
/// 64-bit FNV-1a of server, tool and "key=value" pairs joined by U+001F, in lower-case hex.
[[nodiscard]] QString codexScreenApprovalFingerprint(const QString& server, const QString& tool,
                                                     const QList<CodexApprovalArgument>& pairs);
/// Up to 6 distinct paths of the "*** Add/Update/Delete/Move to File: " lines.
[[nodiscard]] QStringList codexPatchFilePaths(const QString& text);
[[nodiscard]] QString codexEditApprovalDescription(const QStringList& files);
/// The two prompts other than the MCP one, on text already cleaned of escapes.
[[nodiscard]] QList<CodexMcpPermissionPending> parseCodexEditApproval(const QString& text,
                                                                      const std::optional<QString>& sessionId,
                                                                      const std::optional<QString>& cwd);
[[nodiscard]] QList<CodexMcpPermissionPending> parseCodexToolCallApproval(const QString& text,
                                                                          const std::optional<QString>& sessionId,
                                                                          const std::optional<QString>& cwd);

}  // namespace ConversationReader::detail
