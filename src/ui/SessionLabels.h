#pragma once

#include "transcripts/ConversationInfo.h"

#include <QColor>
#include <QDateTime>
#include <QString>

#include <optional>

/// Short labels of the session rows: ages, counts, branch names, models and efforts. Pure; any thread.
namespace SessionLabels {

/// "now", "<1m", "12m", "2h", "2h 5m" for whole elapsed seconds.
[[nodiscard]] QString relativeAgeText(qint64 seconds);
[[nodiscard]] QString relativeAgeText(const QDateTime& date, const QDateTime& now);
/// "<1m", "12m" or whole hours.
[[nodiscard]] QString shortAgeText(const QDateTime& date, const QDateTime& now);
/// Whole seconds from `from` to `to`, the fraction dropped toward zero.
[[nodiscard]] qint64 elapsedSeconds(const QDateTime& from, const QDateTime& to);

/// 999, "1.5k", "2.0M" (the window's rows).
[[nodiscard]] QString compactCountText(qint64 count);
/// 999, "1.5K", "2.0M" (the island's rows and sub-agent lists).
[[nodiscard]] QString tokenCountText(qint64 count);

/// Whether a branch name is worth a label: not blank, not main, master or HEAD in any case,
/// not a lower-case commit id of 4 to 40 digits.
[[nodiscard]] bool isDisplayableBranchName(const std::optional<QString>& branch);

/// "Claude", "Codex", ...
[[nodiscard]] QString agentDisplayName(ConversationReader::AgentType agent);
/// "Opus", "Sonnet", "Haiku", else the first 12 characters of the model id.
[[nodiscard]] QString shortModelName(const QString& model);

/// "Lo", "Hi", "Max", or an empty label for any other effort than "medium".
[[nodiscard]] QString thinkingEffortLabel(const QString& effort);
[[nodiscard]] QColor thinkingEffortColor(const QString& effort);

}  // namespace SessionLabels

/// The system colours the lists draw with, and one at an opacity.
namespace ListColors {
inline constexpr QRgb green = 0xff34c759;
inline constexpr QRgb orange = 0xffff9f0a;
inline constexpr QRgb red = 0xffff453a;
inline constexpr QRgb cyan = 0xff32d2f5;
inline constexpr QRgb mint = 0xff00c7be;
inline constexpr QRgb purple = 0xffaf52de;
inline constexpr QRgb gray = 0xff8e8e93;
inline constexpr QRgb yellow = 0xffffcc00;
inline constexpr QRgb blue = 0xff0a84ff;
inline constexpr QRgb white = 0xffffffff;
/// sRGB 100, 210, 255: links, "done" and the window's header symbol.
inline constexpr QRgb sky = 0xff64d2ff;
/// sRGB 191, 90, 242: compacting.
inline constexpr QRgb violet = 0xffbf5af2;
/// sRGB 142, 142, 147: idle.
inline constexpr QRgb idleGray = 0xff8e8e93;

/// Text on the black island by emphasis. The quietest still stands out from the black by
/// WCAG's 4.5:1 (white at 0.55 reads 6.3:1).
inline constexpr double quietText = 0.55;
/// The least a coloured text is faded to: green and orange at 0.8 still read 6:1. Red and gray
/// are too dark for any fading.
inline constexpr double fadedText = 0.8;

[[nodiscard]] QColor at(QRgb colour, double opacity);
}  // namespace ListColors
