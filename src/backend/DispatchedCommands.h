#pragma once

#include "backend/UploaderTypes.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

/// The prompts the phone's commands delivered lately, per session, so that the turn a prompt
/// produced can name its command. Main thread only.
class DispatchedCommands {
public:
    /// Records the command's prompt, replacing an earlier record of the same command; a session
    /// keeps its newest records only.
    void record(const QString& sessionId, const QString& commandId, const QString& prompt);
    /// Takes the command whose prompt produced `prompt`'s turn, dropping records older than 30
    /// minutes: an identical prompt first, else one that begins the other.
    [[nodiscard]] std::optional<QString> take(const QString& sessionId, const QString& prompt);

private:
    QHash<QString, QList<RecentDispatchedCommand>> m_records;
};
