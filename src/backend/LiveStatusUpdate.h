#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QString>

#include <optional>

/// One write of a session's `session_live_status` row.
struct LiveStatusUpdate {
    QString sessionId{};
    QString state{};
    std::optional<QString> tool{};
    std::optional<QString> toolInput{};  ///< whole; the column takes its first 300 characters
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    std::optional<QDateTime> startedAt{};
    std::optional<QJsonArray> questionData{};
    bool force = false;
};
