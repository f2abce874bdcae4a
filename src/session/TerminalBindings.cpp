#include "session/TerminalBindings.h"

#include "session/HookPayloads.h"

#include <QJsonObject>

using ConversationReader::AgentType;

namespace TerminalBindings {

bool isCurrent(const TerminalSessionInfo& info, const QDateTime& now)
{
    return HookPayloads::isUsableTTY(info.tty) && info.lastSeen.msecsTo(now) < qint64(lifetimeSecs * 1000);
}

QJsonArray toJson(const QList<TerminalSessionInfo>& bindings)
{
    QJsonArray array;
    for (const TerminalSessionInfo& info : bindings) {
        QJsonObject entry{{QStringLiteral("sessionId"), info.sessionId},
                          {QStringLiteral("tty"), info.tty},
                          {QStringLiteral("lastSeen"), double(info.lastSeen.toMSecsSinceEpoch()) / 1000.0}};
        if (info.processGroup)
            entry.insert(QStringLiteral("processGroup"), double(*info.processGroup));
        if (info.cwd)
            entry.insert(QStringLiteral("cwd"), *info.cwd);
        if (info.agentType)
            entry.insert(QStringLiteral("agentType"), ConversationReader::AgentTypes::rawValue(*info.agentType));
        if (info.supersetPaneId)
            entry.insert(QStringLiteral("supersetPaneId"), *info.supersetPaneId);
        array.append(entry);
    }
    return array;
}

QHash<QString, TerminalSessionInfo> fromJson(const QJsonArray& array)
{
    QHash<QString, TerminalSessionInfo> bindings;
    for (const QJsonValue& value : array) {
        const QJsonObject entry = value.toObject();
        const QString sid = HookPayloads::stringValue(entry, QStringLiteral("sessionId"));
        const QString tty = HookPayloads::stringValue(entry, QStringLiteral("tty"));
        const QJsonValue seen = entry.value(QLatin1String("lastSeen"));
        if (sid.isEmpty() || tty.isEmpty() || !seen.isDouble())
            continue;
        TerminalSessionInfo info{.sessionId = sid, .tty = tty,
                                 .lastSeen = QDateTime::fromMSecsSinceEpoch(qint64(seen.toDouble() * 1000), Qt::UTC)};
        if (const QJsonValue group = entry.value(QLatin1String("processGroup")); group.isDouble())
            info.processGroup = qint64(group.toDouble());
        if (const QString cwd = HookPayloads::stringValue(entry, QStringLiteral("cwd")); !cwd.isEmpty())
            info.cwd = cwd;
        info.agentType =
            ConversationReader::AgentTypes::fromRawValue(HookPayloads::stringValue(entry, QStringLiteral("agentType")));
        if (const QString pane = HookPayloads::stringValue(entry, QStringLiteral("supersetPaneId")); !pane.isEmpty())
            info.supersetPaneId = pane;
        bindings.insert(sid, info);
    }
    return bindings;
}

QSet<QString> otherHolders(const QHash<QString, TerminalSessionInfo>& sessions, const QHash<QString, QString>& ttys,
                           const QString& sessionId, const QString& tty)
{
    QSet<QString> holders;
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it)
        if (it.key() != sessionId && it->tty == tty)
            holders.insert(it.key());
    for (auto it = ttys.cbegin(); it != ttys.cend(); ++it)
        if (it.key() != sessionId && *it == tty)
            holders.insert(it.key());
    return holders;
}

}  // namespace TerminalBindings
