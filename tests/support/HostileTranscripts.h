#pragma once

// Transcript lines as a hostile or broken agent may leave them, for the tests that replay
// them through a reader and through the running app.

#include <QByteArray>
#include <QDateTime>

/// A Claude reply line stamped now whose tool input nests arrays `depth` deep.
inline QByteArray claudeReplyNested(int depth, int inputTokens)
{
    return R"({"type":"assistant","timestamp":")"
           + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8()
           + R"(","message":{"content":[{"type":"tool_use","input":{"a":)" + QByteArray(depth, '[')
           + QByteArray(depth, ']') + R"(}}],"usage":{"input_tokens":)" + QByteArray::number(inputTokens)
           + R"(,"output_tokens":1}}})" + '\n';
}
