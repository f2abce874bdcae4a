#pragma once

#include <QSet>
#include <QString>

// The hook event names the session model tells apart. Names are matched exactly, whichever
// agent sent them: the same name means the same thing for every agent.
namespace HookEventNames {

inline const QSet<QString>& preTool()
{
    static const QSet<QString> names{QStringLiteral("PreToolUse"), QStringLiteral("PreToolUseDecision"),
                                     QStringLiteral("pre_mcp_tool_use"), QStringLiteral("BeforeTool")};
    return names;
}

inline const QSet<QString>& postTool()
{
    static const QSet<QString> names{QStringLiteral("PostToolUse"), QStringLiteral("AfterTool"),
                                     QStringLiteral("post_run_command"), QStringLiteral("post_write_code"),
                                     QStringLiteral("post_mcp_tool_use")};
    return names;
}

inline bool isToolEvent(const QString& event)
{
    return preTool().contains(event) || postTool().contains(event);
}

inline const QSet<QString>& promptSubmit()
{
    static const QSet<QString> names{QStringLiteral("UserPromptSubmit"), QStringLiteral("beforeSubmitPrompt"),
                                     QStringLiteral("BeforeAgent")};
    return names;
}

inline const QSet<QString>& turnEnd()
{
    static const QSet<QString> names{QStringLiteral("Stop"), QStringLiteral("SessionEnd"), QStringLiteral("AfterAgent"),
                                     QStringLiteral("afterAgentResponse")};
    return names;
}

/// Events after which a pending permission may be over.
inline bool mayDismissPermission(const QString& event)
{
    return isToolEvent(event) || promptSubmit().contains(event) || turnEnd().contains(event);
}

}  // namespace HookEventNames
