/*
 * Turns session records and permission cards into the values that views ask for by role. A view
 * learns the role names from roleNames and then calls data for one row and role at a time, while
 * the rows themselves are kept by the keyed base model. A new role has to be added to the enum, to
 * data and to roleNames together, or views get an empty value or cannot name it.
 */
#include "session/SessionListModels.h"

using ConversationReader::ConversationInfo;

namespace {

// Absent text becomes an invalid QVariant, which QML sees as undefined; text that is present but
// empty stays an empty string, so a view can tell the two apart.
QVariant optionalText(const std::optional<QString>& text)
{
    return text ? QVariant(*text) : QVariant();
}

}  // namespace

namespace SessionListKeys {
// The session id identifies a row, so it has to be unique within one list.
QString conversationKey(const ConversationInfo& conversation) { return conversation.sessionId; }
QString permissionKey(const PermissionInfo& permission) { return permission.permissionKey(); }
}  // namespace SessionListKeys

QVariant ConversationListModel::data(const QModelIndex& index, int role) const
{
    const ConversationInfo* row = rowAt(index);
    // An index without a row yields an invalid value instead of reading past the list.
    if (!row)
        return {};
    switch (role) {
    // Plain Qt views that ask only for the display role show the project name.
    case Qt::DisplayRole:
    case ProjectNameRole: return row->projectName;
    case SessionIdRole: return row->sessionId;
    case ProjectPathRole: return row->projectPath;
    // State and agent type go out as their names, so views do not depend on the enums' numeric
    // values.
    case StateRole: return ConversationReader::SessionStates::name(row->state);
    case AgentTypeRole: return ConversationReader::AgentTypes::rawValue(row->agentType);
    case LastUserMessageRole: return optionalText(row->lastUserMessage);
    case LastAssistantMessageRole: return optionalText(row->lastAssistantMessage);
    case LastModifiedRole: return row->lastModified;
    case BranchNameRole: return optionalText(row->branchName);
    case ModelNameRole: return optionalText(row->modelName);
    default: return {};
    }
}

// Replaces Qt's default names, so QML can use only the names listed here; the display role works
// in data but has no name in QML.
QHash<int, QByteArray> ConversationListModel::roleNames() const
{
    return {
        {SessionIdRole, "sessionId"},
        {ProjectNameRole, "projectName"},
        {ProjectPathRole, "projectPath"},
        {StateRole, "state"},
        {AgentTypeRole, "agentType"},
        {LastUserMessageRole, "lastUserMessage"},
        {LastAssistantMessageRole, "lastAssistantMessage"},
        {LastModifiedRole, "lastModified"},
        {BranchNameRole, "branchName"},
        {ModelNameRole, "modelName"},
    };
}

QVariant PermissionListModel::data(const QModelIndex& index, int role) const
{
    const PermissionInfo* row = rowAt(index);
    if (!row)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case DescriptionRole: return row->description;
    // Computed by the same call as the row's key in the base model, so a view can hand it back to
    // identify the card.
    case PermissionKeyRole: return row->permissionKey();
    case SessionIdRole: return row->sessionId;
    case ToolRole: return row->tool;
    case ProjectRole: return row->project;
    case AgentTypeRole: return ConversationReader::AgentTypes::rawValue(row->agentType);
    case QuestionRole: return row->question;
    case ReceivedAtRole: return row->receivedAt;
    default: return {};
    }
}

QHash<int, QByteArray> PermissionListModel::roleNames() const
{
    return {
        {PermissionKeyRole, "permissionKey"},
        {SessionIdRole, "sessionId"},
        {ToolRole, "tool"},
        {DescriptionRole, "description"},
        {ProjectRole, "project"},
        {AgentTypeRole, "agentType"},
        {QuestionRole, "question"},
        {ReceivedAtRole, "receivedAt"},
    };
}
