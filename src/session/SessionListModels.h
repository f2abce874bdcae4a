/*
 * Declares the two list models that views read, one for session records and one for request cards.
 * Both get their rows and row identity from KeyedListModel, which takes the key function as a
 * template argument, and add only the roles and their values.
 */
#pragma once

#include "session/KeyedListModel.h"
#include "session/SessionTypes.h"
#include "transcripts/ConversationReader.h"

namespace SessionListKeys {
// The key functions must be declared ahead of the classes, which name them in their base types.
[[nodiscard]] QString conversationKey(const ConversationReader::ConversationInfo& conversation);
[[nodiscard]] QString permissionKey(const PermissionInfo& permission);
}  // namespace SessionListKeys

/// Session records, one row per session id (the published list and the done-card queue).
class ConversationListModel final
    : public KeyedListModel<ConversationReader::ConversationInfo, &SessionListKeys::conversationKey> {
public:
    // Custom roles start above Qt::UserRole to stay clear of Qt's own.
    enum Role {
        SessionIdRole = Qt::UserRole + 1,
        ProjectNameRole,
        ProjectPathRole,
        StateRole,
        AgentTypeRole,
        LastUserMessageRole,
        LastAssistantMessageRole,
        LastModifiedRole,
        BranchNameRole,
        ModelNameRole,
    };

    using KeyedListModel::KeyedListModel;

    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
};

/// Pending permission and question cards, one row per request (session id and dedup key).
class PermissionListModel final : public KeyedListModel<PermissionInfo, &SessionListKeys::permissionKey> {
public:
    // Numbered separately from the other model: SessionIdRole is Qt::UserRole + 2 here but + 1
    // there, so a role number must not be carried from one model to the other.
    enum Role {
        PermissionKeyRole = Qt::UserRole + 1,
        SessionIdRole,
        ToolRole,
        DescriptionRole,
        ProjectRole,
        AgentTypeRole,
        QuestionRole,
        ReceivedAtRole,
    };

    using KeyedListModel::KeyedListModel;

    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
};
