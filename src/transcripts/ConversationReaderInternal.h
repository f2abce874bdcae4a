#pragma once

// Helpers shared by the topic files of ConversationReader; not part of its interface.

#include <QByteArray>
#include <QString>

#include <optional>

namespace ConversationReader::detail {

/// Last component of a path ("/" for "/", "" for ""), trailing "/" ignored.
[[nodiscard]] QString lastPathComponent(const QString& path);
/// The path without its last component ("/" for "/a", "" for "a").
[[nodiscard]] QString deletingLastPathComponent(const QString& path);
/// Whole file decoded leniently; absent when it cannot be read.
[[nodiscard]] std::optional<QString> readTextFile(const QString& path);
/// UTF-8 that must decode cleanly; absent on any invalid sequence.
[[nodiscard]] std::optional<QString> decodeUtf8Strictly(const QByteArray& bytes);
/// Trims spaces and tabs only (not line breaks).
[[nodiscard]] QString trimmedSpacesAndTabs(const QString& text);

void resetLivenessCaches();
void resetIdeProjectCache();
void resetCodexCaches();
void resetClaudeParseCaches();

}  // namespace ConversationReader::detail
