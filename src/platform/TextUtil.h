#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

/// Text measured the way a reader sees it: in whole characters (grapheme clusters), so that
/// a cut never splits an emoji, a flag or a letter from its accent.
namespace TextUtil {

/// Number of whole characters in `text`.
[[nodiscard]] qsizetype characterCount(const QString& text);

/// The first `count` whole characters of `text` (all of it when it has fewer; empty for count <= 0).
[[nodiscard]] QString firstCharacters(const QString& text, qsizetype count);
/// The same as a view of `text`, for a cut that is only passed on.
[[nodiscard]] QStringView firstCharactersOf(const QString& text, qsizetype count);

/// The last `count` whole characters of `text` (all of it when it has fewer; empty for count <= 0).
[[nodiscard]] QString lastCharacters(const QString& text, qsizetype count);

/// UTF-8 decoding that never fails: invalid or cut sequences become U+FFFD and the rest is kept.
[[nodiscard]] QString decodeLenient(const QByteArray& utf8);

/// UTF-8 decoding that refuses invalid or cut sequences: absent unless all of `utf8` is valid.
[[nodiscard]] std::optional<QString> decodeStrict(const QByteArray& utf8);

}  // namespace TextUtil
