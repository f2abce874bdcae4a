#include "support/Recordings.h"

QString agentRecording(const QString& relative)
{
    return QStringLiteral(VESTIBROOK_AGENT_RECORDINGS "/") + relative;
}
