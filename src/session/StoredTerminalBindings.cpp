/*
 * Keeps the terminal bindings in the defaults as one JSON list and turns that list back into
 * bindings at restore. On the way out, `scheduleWrite` starts a one-second timer, and when it
 * fires the list is fetched through `m_kept`, encoded and stored. On the way in, `restore` decodes
 * the list, drops stale bindings, probes the remaining agents in the background and emits
 * `restored` with the live ones. `encode` and `decodeStoredBinding` have to agree on key names,
 * value types and the 2001-based time, or a stored list is rejected whole.
 */
#include "session/StoredTerminalBindings.h"

#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/ProcessTable.h"
#include "session/BackgroundSteps.h"
#include "session/TerminalBindings.h"
#include "session/TerminalLiveness.h"
#include "session/TranscriptNames.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

const QString kTerminalSessionsKey = QStringLiteral("Vestibrook.TerminalSessions.v1");
constexpr std::chrono::seconds kWriteDelay{1};

// Seconds from 1970 to 2001-01-01 UTC: stored times count from the later date.
constexpr qint64 kReferenceDateOffsetMs = 978307200000;

// The fraction keeps the milliseconds: 2001-01-01 00:01:30.500 UTC becomes 90.5, and a date before
// 2001 becomes negative.
double storedSeconds(const QDateTime& date)
{
    return double(date.toMSecsSinceEpoch() - kReferenceDateOffsetMs) / 1000.0;
}

QDateTime fromStoredSeconds(double seconds)
{
    // Rounding rather than truncating recovers the exact millisecond, since most decimal fractions
    // have no exact binary form. 90.5 gives 90500 ms, plus the offset 978307290500.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)) + kReferenceDateOffsetMs, Qt::UTC);
}

/// An optional key: absent or null is fine, any other type than `type` spoils the element.
bool hasOptionalStoredKey(const QJsonObject& entry, QLatin1StringView key, QJsonValue::Type type)
{
    const QJsonValue value = entry.value(key);
    return value.isUndefined() || value.isNull() || value.type() == type;
}

std::optional<QString> optionalStoredString(const QJsonObject& entry, QLatin1StringView key)
{
    const QJsonValue value = entry.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

std::optional<TerminalSessionInfo> decodeStoredBinding(const QJsonValue& value)
{
    // A value that is not an object gives an empty one here, so the lookups below are harmless and
    // the check further down rejects it.
    const QJsonObject entry = value.toObject();
    const QJsonValue sid = entry.value(QLatin1String("sessionId"));
    const QJsonValue tty = entry.value(QLatin1String("tty"));
    const QJsonValue seen = entry.value(QLatin1String("lastSeen"));
    const QJsonValue group = entry.value(QLatin1String("processGroup"));
    // JSON numbers arrive as doubles, so 512.0 passes and 512.5 spoils the element. A group of
    // another type passes here and is caught by `hasOptionalStoredKey`.
    const bool integralGroup = !group.isDouble() || group.toDouble() == std::trunc(group.toDouble());
    if (!value.isObject() || !sid.isString() || !tty.isString() || !seen.isDouble() || !integralGroup ||
        !hasOptionalStoredKey(entry, QLatin1StringView("processGroup"), QJsonValue::Double) ||
        !hasOptionalStoredKey(entry, QLatin1StringView("cwd"), QJsonValue::String) ||
        !hasOptionalStoredKey(entry, QLatin1StringView("agentType"), QJsonValue::String) ||
        !hasOptionalStoredKey(entry, QLatin1StringView("supersetPaneId"), QJsonValue::String))
        return std::nullopt;
    TerminalSessionInfo info{.sessionId = sid.toString(), .tty = tty.toString(),
                             .cwd = optionalStoredString(entry, QLatin1StringView("cwd")),
                             .supersetPaneId = optionalStoredString(entry, QLatin1StringView("supersetPaneId")),
                             .lastSeen = fromStoredSeconds(seen.toDouble())};
    // An absent or null group leaves `processGroup` unset instead of turning into 0.
    if (group.isDouble())
        info.processGroup = qint64(group.toDouble());
    if (const auto agent = optionalStoredString(entry, QLatin1StringView("agentType")))
        info.agentType = ConversationReader::AgentTypes::fromRawValue(*agent);
    return info;
}

}  // namespace

StoredTerminalBindings::StoredTerminalBindings(std::shared_ptr<Clock> clock, KeptBindings kept, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_kept(std::move(kept))
{
}

// Defaulted here because the header only declares `ClockTimer`, and the `unique_ptr` needs the
// complete type to delete it.
StoredTerminalBindings::~StoredTerminalBindings() = default;

QByteArray StoredTerminalBindings::encode(const QList<TerminalSessionInfo>& bindings)
{
    QJsonArray array;
    for (const TerminalSessionInfo& info : bindings) {
        QJsonObject entry{{QStringLiteral("sessionId"), info.sessionId},
                          {QStringLiteral("tty"), info.tty},
                          {QStringLiteral("lastSeen"), storedSeconds(info.lastSeen)}};
        if (info.processGroup)
            entry.insert(QStringLiteral("processGroup"), *info.processGroup);
        if (info.cwd)
            entry.insert(QStringLiteral("cwd"), *info.cwd);
        if (info.agentType)
            entry.insert(QStringLiteral("agentType"), ConversationReader::AgentTypes::rawValue(*info.agentType));
        if (info.supersetPaneId)
            entry.insert(QStringLiteral("supersetPaneId"), *info.supersetPaneId);
        array.append(entry);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<TerminalSessionInfo>> StoredTerminalBindings::decode(const QByteArray& data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    // Empty or unparsable data gives a null document and ends here too, while `[]` passes and
    // gives an empty list.
    if (!document.isArray())
        return std::nullopt;
    QList<TerminalSessionInfo> bindings;
    for (const QJsonValue& value : document.array()) {
        auto info = decodeStoredBinding(value);
        if (!info)
            return std::nullopt;
        bindings << std::move(*info);
    }
    return bindings;
}

QHash<QString, TerminalSessionInfo> StoredTerminalBindings::currentById(const QList<TerminalSessionInfo>& bindings,
                                                                  const QDateTime& now)
{
    QHash<QString, TerminalSessionInfo> current;
    // Staleness is checked before inserting, so a stale later entry does not push out a current
    // earlier one with the same id.
    for (const TerminalSessionInfo& info : bindings)
        if (TerminalBindings::isCurrent(info, now))
            current.insert(info.sessionId, info);
    return current;
}

void StoredTerminalBindings::scheduleWrite()
{
    // Hook events come in bursts: the list is rewritten at most once a second, after the burst.
    if (m_write && m_write->isActive())
        return;
    // The first change starts the wait and later ones do not extend it: changes at 0, 0.4 and 0.9
    // s share the write at 1 s. `m_kept` is called only when the timer fires, so that write holds
    // the bindings as they stand then.
    m_write = m_clock->startTimer(kWriteDelay, false,
                                  [this] { Defaults::standard()->set(kTerminalSessionsKey, encode(m_kept(m_clock->now()))); });
}

void StoredTerminalBindings::restore()
{
    // With a damaged or empty list `restored` is not emitted, and the stored data stays until the
    // next scheduled write replaces it.
    const auto stored = decode(Defaults::standard()->data(kTerminalSessionsKey));
    if (!stored || stored->isEmpty())
        return;
    // A binding whose agent has gone must not come back: probe them all before any is used.
    runInBackgroundFor<StoredTerminalBindings>(this, [candidates = currentById(*stored, m_clock->now())](const auto& post) {
        // One process table serves all the probes of this pass.
        const auto processes = ProcessTable::system();
        QList<TerminalSessionInfo> alive;
        for (const TerminalSessionInfo& info : candidates)
            if (TerminalLiveness::isTerminalProcessAlive(info, *processes))
                alive << info;
        // The signal is emitted from the posted step, not from the background one, because its
        // receiver `TerminalBindings::adoptRestored` changes main-thread state. Hooks may have
        // bound sessions meanwhile, which that receiver checks.
        post([alive](StoredTerminalBindings& stored) { emit stored.restored(alive); });
    });
}
