#pragma once

#include "session/SessionTypes.h"

#include <QList>
#include <QString>

#include <optional>

/// The cards on show as the session lifecycle asks after them; the permission board answers.
class SessionCardsView {
public:
    virtual ~SessionCardsView() = default;
    [[nodiscard]] virtual QList<PermissionInfo> sessionPermissions(const QString& sessionId) const = 0;
    /// The session shows a card, or noted one as shown.
    [[nodiscard]] virtual bool hasPendingPermission(const QString& sessionId) const = 0;
    [[nodiscard]] virtual bool hasQuestionCard(const QString& sessionId) const = 0;
    /// The session's question was answered at most 3 s ago; an older answer is forgotten.
    [[nodiscard]] virtual bool hasRecentAskUserQuestionEnd(const QString& sessionId) = 0;
    /// The request, known by tool, description and request id, under either key form of the detectors.
    [[nodiscard]] virtual bool wasRequestPermissionRecentlyResolved(const QString& sessionId, const QString& tool,
                                                                    const QString& description,
                                                                    const std::optional<QString>& requestId,
                                                                    double windowSecs) = 0;
};
