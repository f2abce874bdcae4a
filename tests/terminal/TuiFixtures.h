#pragma once

#include "terminal/TuiState.h"

#include <QDateTime>
#include <QString>

#include <optional>

// The clock reading and agent name the TUI screen tests read their recorded screens with.

inline const QDateTime now = QDateTime(QDate(2026, 1, 31), QTime(9, 15), Qt::UTC);
inline const QString claude = QStringLiteral("Claude");

/// One option of a menu as the parser reads it.
inline TuiOption option(const char* key, const char* label, bool focused = false, bool selected = false,
                        std::optional<QString> detail = std::nullopt, std::optional<QString> submitKey = std::nullopt,
                        bool freeText = false)
{
    return TuiOption{QString::fromUtf8(key), QString::fromUtf8(label), focused, selected, std::move(detail),
                     std::move(submitKey), freeText};
}
