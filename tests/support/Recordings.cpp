/*
 * Loads recorded hook events from a JSON-lines file below the compiled-in recordings folder; a
 * file that cannot be opened gives an empty list.
 */
#include "support/Recordings.h"

#include <QFile>
#include <QJsonDocument>

QString agentRecording(const QString& relative)
{
    return QStringLiteral(VESTIBROOK_AGENT_RECORDINGS "/") + relative;
}

QList<RecordedHook> recordedHooks(const QString& run)
{
    QFile file(agentRecording(run + QStringLiteral("/hooks.jsonl")));
    QList<RecordedHook> hooks;
    if (!file.open(QIODevice::ReadOnly))
        return hooks;
    // The empty piece after a final line feed parses to an empty object and is skipped, as is
    // malformed JSON.
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonObject row = QJsonDocument::fromJson(line).object();
        if (!row.isEmpty())
            hooks.append({row.value(QLatin1String("label")).toString(), row.value(QLatin1String("stdin")).toObject()});
    }
    return hooks;
}

RecordedHook recordedHook(const QString& run, const QString& event)
{
    for (const RecordedHook& hook : recordedHooks(run))
        if (hook.event == event)
            return hook;
    return {};
}
