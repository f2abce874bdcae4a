#pragma once

#include <QDateTime>
#include <QString>

// The clock reading and agent name the TUI screen tests read their recorded screens with.

inline const QDateTime now = QDateTime(QDate(2026, 1, 31), QTime(9, 15), Qt::UTC);
inline const QString claude = QStringLiteral("Claude");
