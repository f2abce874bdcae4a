#pragma once

#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace ConversationReader {

// ── Factory Droid sessions (~/.factory/projects/<encoded project>/*.jsonl) ─────────────────

/// ~/.factory/projects.
[[nodiscard]] QString factoryProjectsDirectory();
/// One record per transcript changed strictly after `cutoff`, in listing order.
[[nodiscard]] QList<ConversationInfo> readDroidConversations(const QDateTime& cutoff,
                                                             const QDateTime& now = QDateTime::currentDateTimeUtc());

}  // namespace ConversationReader
