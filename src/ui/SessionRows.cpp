/*
 * Turns one session plus the rules of the current pass into the nested maps that the list rows
 * draw. islandRow first settles the effective state and the card kind, and those two decide which
 * texts, tool names and token figures it fills in before adding the sub-agent lists. windowRow
 * builds a flatter row from its own effective state and has no sub-agent lists. Both take the time
 * from the rules rather than reading a clock. Card lists are kept apart from the rows in
 * SessionCardModels, which holds one model per session from pass to pass.
 */
#include "ui/SessionRows.h"

#include "session/CodexRolloutMetas.h"
#include "session/DisplayState.h"
#include "session/IslandFeed.h"
#include "session/PermissionBoard.h"
#include "session/SessionHelpers.h"
#include "session/SubagentIndex.h"
#include "transcripts/ContextWindow.h"
#include "ui/KeyedListModel.h"
#include "ui/ProjectGroups.h"
#include "ui/SessionLabels.h"

#include <QVariantList>

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using ConversationReader::SubAgentInfo;
using namespace SessionLabels;

namespace SessionRows {

namespace {

// Limits the rows drawn, not the counts: the header and the "+N more" line still use the full
// total.
constexpr int maxSubagentRows = 6;

// Callers pass an effective state and override the result with "permission" while a request is
// pending. The switch has no default, so a compiler with switch warnings on can point out a newly
// added state.
QString moodOf(SessionState state)
{
    switch (state) {
    case SessionState::active:
        return QStringLiteral("working");
    case SessionState::idle:
        return QStringLiteral("ready");
    case SessionState::completed:
        return QStringLiteral("done");
    case SessionState::compacting:
        return QStringLiteral("compacting");
    case SessionState::permission:
        return QStringLiteral("permission");
    }
    // Reached only by a value outside the cases above; the mood is then empty.
    return {};
}

// Live sessions count their age from the last activity; the others, compacting included, use a
// stored end or modification time.
bool isLiveAge(SessionState state)
{
    return state == SessionState::active || state == SessionState::permission;
}

/// The compact row names any branch but main and master; the larger rows use the stricter rule.
QString branchText(const ConversationInfo& c, Form form)
{
    // The dereference relies on isDisplayableBranchName turning down a missing name.
    if (form == Form::expanded)
        return isDisplayableBranchName(c.branchName) ? *c.branchName : QString();
    // A missing branch becomes an empty string, which passes the test below and is returned as it
    // is.
    const QString branch = c.branchName.value_or(QString());
    return branch == QLatin1String("main") || branch == QLatin1String("master") ? QString() : branch;
}

// The peers mark wins when a message is both from peers and an agent-invoked skill.
QString promptIcon(const ConversationInfo& c)
{
    if (c.isPeersMessage)
        return QStringLiteral("peers");
    return c.isAgentInvokedSkill ? QStringLiteral("skill") : QString();
}

// Needs c.lastUserMessage to be set, since it is dereferenced unchecked; islandRow tests it before
// calling. The "peers: " prefix appears only on normal expanded rows.
QString promptText(const ConversationInfo& c, Form form, bool normal)
{
    const QString& prompt = *c.lastUserMessage;
    if (form == Form::compact)
        return QStringLiteral("> ") + prompt;
    return (normal && c.isPeersMessage ? QStringLiteral("peers: ") : QStringLiteral("나: ")) + prompt;
}

// Fills the status entries of normal rows only, so rows showing cards or compacting lack these
// keys. The assistant's preview comes first; without one, an active session gets its working text
// and a completed one its summary. Any other state leaves the text empty.
void addStatusText(QVariantMap& row, const SessionListRules& rules, const ConversationInfo& c)
{
    const SessionStatus& status = rules.status();
    const QColor quiet = ListColors::at(ListColors::white, ListColors::quietText);
    const SessionState state = status.effectiveState(c);
    std::optional<QString> text = SessionTexts::assistantPreviewText(c);
    bool shimmer = false;
    QColor colour = quiet;
    // Shimmer and the status colour go only with the working text; an active session that already
    // has a preview stays quiet and still.
    if (!text && state == SessionState::active) {
        text = status.workingStatusText(c);
        shimmer = true;
        colour = status.statusColor(c);
    } else if (!text && state == SessionState::completed) {
        text = SessionTexts::doneSummaryText(c);
    }
    row[QStringLiteral("statusText")] = text.value_or(QString());
    row[QStringLiteral("statusShimmer")] = shimmer;
    row[QStringLiteral("statusTextColor")] = colour;
}

// Without children the entry is an empty map, not a list titled "Subagents (0)", so a view can
// tell that there is nothing to draw.
void addSubagentLists(QVariantMap& row, const SessionListRules& rules, const ConversationInfo& c)
{
    const QList<ConversationInfo> children = rules.sources().subagents.byParent().value(c.sessionId);
    row[QStringLiteral("codexSubagents")] = children.isEmpty() ? QVariantMap() : codexSubagentList(rules, children);
    row[QStringLiteral("claudeSubagents")] =
        c.claudeSubAgents.isEmpty() ? QVariantMap() : claudeSubagentList(rules, c.claudeSubAgents);
}

// Shared by both kinds of sub-agent. An empty description gets no parentheses, and a token count
// of zero leaves the context blank. A missing finishedAt makes the elapsed time run up to
// rules.now().
QVariantMap subagentRow(const SessionListRules& rules, const QString& name, const QString& description, bool running,
                        qint64 contextTokens, const QDateTime& createdAt, const std::optional<QDateTime>& finishedAt)
{
    return {{QStringLiteral("character"), character(rules, running ? QStringLiteral("working") : QStringLiteral("done"))},
            {QStringLiteral("name"), name},
            {QStringLiteral("description"), description.isEmpty() ? QString() : u'(' + description + u')'},
            {QStringLiteral("running"), running},
            {QStringLiteral("context"), contextTokens > 0 ? tokenCountText(contextTokens) + QStringLiteral(" ctx") : QString()},
            {QStringLiteral("elapsed"), subagentElapsedText(createdAt, finishedAt, rules.now())}};
}

/// Header counts, the first six rows and the line for the rest.
QVariantMap subagentList(qsizetype total, qsizetype running, const QVariantList& rows)
{
    // The cut takes the first rows, so callers must put the running ones in front. With 8 in total
    // and 3 running this gives "Subagents (8)", "3 running", "5 done", six rows and "+2 more".
    return {{QStringLiteral("title"), QStringLiteral("Subagents (%1)").arg(total)},
            {QStringLiteral("running"), running > 0 ? QStringLiteral("%1 running").arg(running) : QString()},
            {QStringLiteral("done"), total > running ? QStringLiteral("%1 done").arg(total - running) : QString()},
            {QStringLiteral("rows"), rows.mid(0, maxSubagentRows)},
            {QStringLiteral("more"), total > maxSubagentRows ? QStringLiteral("+%1 more").arg(total - maxSubagentRows)
                                                             : QString()}};
}

}  // namespace

void followListInputs(IslandFeed& feed, QObject* receiver, const std::function<void()>& update)
{
    // The model's own changes (its list, cards, flags and history among them) all reach `changed`;
    // following them one by one as well rebuilt a list several times for each hook event.
    QObject::connect(&feed, &IslandFeed::changed, receiver, update);
    // The board announces its questions with a signal of its own. Neither connection merges calls,
    // so `update` must cope with running more than once for a single event.
    QObject::connect(&feed.listSources().board, &PermissionBoard::pendingQuestionsChanged, receiver, update);
}

// The style is read on each call, so a changed style reaches a row only when that row is built
// again.
QString character(const SessionListRules& rules, const QString& mood)
{
    return CharacterStyles::rawValue(rules.sources().display.characterStyle()) + u'/' + mood;
}

// A question card outranks a permission, so a session with both shows its question.
QString cardKind(const SessionListRules& rules, const ConversationInfo& c, Form form)
{
    const SessionStatus& status = rules.status();
    if (status.hasQuestionCard(c.sessionId))
        return QStringLiteral("question");
    // The compact form asks for the effective state, the expanded form for the session's own
    // stored state. A permission card gives "permission" in either form, whatever the state.
    const bool permission = form == Form::compact ? status.effectiveState(c) == SessionState::permission
                                                  : c.state == SessionState::permission;
    return permission || status.hasPermissionCard(c.sessionId) ? QStringLiteral("permission") : QString();
}

// The order of steps matters: `kind` decides `normal`, and most later entries depend on one or
// both. Entries that do not apply are mostly set to empty values rather than left out; the status
// entries are the exception.
QVariantMap islandRow(const SessionListRules& rules, const ConversationInfo& c, Form form)
{
    const SessionStatus& status = rules.status();
    const SessionState state = status.effectiveState(c);
    const bool liveAge = isLiveAge(state);
    QVariantMap row{
        {QStringLiteral("id"), c.sessionId},
        {QStringLiteral("character"), character(rules, status.hasPendingQuestion(c) ? QStringLiteral("permission") : moodOf(state))},
        {QStringLiteral("statusWord"), status.statusLabel(c)},
        {QStringLiteral("statusColor"), status.statusColor(c)},
        {QStringLiteral("age"), liveAge ? relativeAgeText(SessionTexts::activityTime(c), rules.now())
                                        : shortAgeText(c.lastModified, rules.now())},
        {QStringLiteral("ageColor"), liveAge ? ListColors::at(ListColors::green, ListColors::fadedText)
                                             : ListColors::at(ListColors::white, ListColors::quietText)},
        {QStringLiteral("agent"), agentDisplayName(c.agentType)},
        {QStringLiteral("worktree"), c.isWorktree},
        {QStringLiteral("badge"), c.isWorktree ? c.worktreeName.value_or(QStringLiteral("WT")) : QStringLiteral("main")},
        {QStringLiteral("branch"), branchText(c, form)},
    };
    // Compacting is tested before the cards, so a compacting session takes that form even while a
    // question or permission is waiting.
    const QString kind = status.isCompacting(c) ? QStringLiteral("compacting") : cardKind(rules, c, form);
    const bool normal = kind.isEmpty();
    row[QStringLiteral("form")] = normal ? QStringLiteral("normal") : kind;
    row[QStringLiteral("compactingText")] = SessionTexts::compactingStatusText(c.agentType);
    // A row with cards keeps its prompt, while a compacting row drops it.
    row[QStringLiteral("prompt")] = c.lastUserMessage && kind != QLatin1String("compacting") ? promptText(c, form, normal) : QString();
    row[QStringLiteral("promptIcon")] = normal ? promptIcon(c) : QString();
    if (normal)
        addStatusText(row, rules, c);
    // The tool line also needs a normal row. In the expanded form the permission case therefore
    // counts only when the effective state is permission but cardKind found neither a stored
    // permission state nor a card.
    const bool toolState = state == SessionState::active || (form == Form::expanded && state == SessionState::permission);
    const QString liveTool = normal && toolState ? SessionTexts::trimmedTool(c) : QString();
    row[QStringLiteral("tool")] = liveTool;
    // A compact row gives up its token line when it shows cards or compacting; the expanded row
    // keeps it.
    row[QStringLiteral("tokens")] = normal || form == Form::expanded ? tokenUsageLine(c) : QVariantMap();
    addSubagentLists(row, rules, c);
    const bool activity = form == Form::expanded && state != SessionState::completed;
    row[QStringLiteral("showsActivity")] = activity;
    // The live tool line already names the tool at work; the activity line names it otherwise.
    row[QStringLiteral("activityTool")] = activity && liveTool.isEmpty() ? SessionTexts::trimmedTool(c) : QString();
    // This number comes from the session's own subagentCount, not from the lists added above, so
    // the two need not agree.
    row[QStringLiteral("activitySubagents")] =
        activity && c.subagentCount >= 1 ? QStringLiteral("%1 subagents").arg(c.subagentCount) : QString();
    return row;
}

// A session with a model but no tokens still gets a line, though without the context and output
// keys; `hasTokens` tells the reader whether they are there.
QVariantMap tokenUsageLine(const ConversationInfo& c)
{
    const qint64 context = SessionTexts::contextTokens(c);
    const bool hasTokens = context > 0 || c.outputTokens > 0;
    if (!hasTokens && !c.modelName)
        return {};
    QVariantMap line{{QStringLiteral("hasTokens"), hasTokens}};
    if (hasTokens) {
        QString contextText = tokenCountText(context) + QStringLiteral(" ctx");
        QColor colour = ListColors::at(ListColors::white, ListColors::quietText);
        // With output tokens but no context, the text stays a plain count without a percentage.
        if (context >= 1) {
            const qint64 window = ConversationReader::contextWindowSize(c.modelName, c.contextWindowSize);
            // Capped so that a context larger than the window reads 100.0%. A context of 150000 in
            // a window of 200000 gives 75.0% and orange; 160000 gives 80.0% and red. The colour
            // uses the unrounded value, so 79.96 prints as 80.0% but is still orange.
            const double usage = std::min(double(context) / double(window) * 100.0, 100.0);
            contextText += QString::asprintf(" (%.1f%%)", usage);
            colour = usage >= 80 ? QColor::fromRgb(ListColors::red)
                   : usage >= 60 ? ListColors::at(ListColors::orange, ListColors::fadedText)
                                 : ListColors::at(ListColors::white, ListColors::quietText);
        }
        line[QStringLiteral("contextText")] = contextText;
        line[QStringLiteral("contextColor")] = colour;
        // The explicit QString keeps a plain string going into the QVariant even where Qt's string
        // builder makes `+` return an expression object.
        line[QStringLiteral("outputText")] = QString(tokenCountText(c.outputTokens) + QStringLiteral(" out"));
    }
    line[QStringLiteral("model")] = c.modelName ? modelDisplayName(*c.modelName) : QString();
    // Medium effort is treated like no effort at all: the label is hidden, though the colour entry
    // is still set.
    const bool effort = c.thinkingEffort && *c.thinkingEffort != QLatin1String("medium");
    line[QStringLiteral("showsEffort")] = effort;
    line[QStringLiteral("effortLabel")] = effort ? thinkingEffortLabel(*c.thinkingEffort) : QString();
    line[QStringLiteral("effortColor")] = thinkingEffortColor(c.thinkingEffort.value_or(QString()));
    return line;
}

QString subagentElapsedText(const QDateTime& createdAt, const std::optional<QDateTime>& finishedAt, const QDateTime& now)
{
    // A finish time stops the count; without one it grows with each pass.
    return relativeAgeText(createdAt, finishedAt.value_or(now));
}

QVariantMap codexSubagentList(const SessionListRules& rules, const QList<ConversationInfo>& children)
{
    struct Entry {
        QVariantMap row;
        bool running;
        QDateTime createdAt;
    };
    QList<Entry> entries;
    for (const ConversationInfo& child : children) {
        const auto meta = rules.sources().codexMetas.meta(child.sessionFile);
        // Falls back only when a value is missing: nickname, then role, then "Codex".
        const QString name = meta.agentNickname.value_or(meta.agentRole.value_or(QStringLiteral("Codex")));
        QString description = child.lastUserMessage.value_or(QString()).trimmed();
        // A blank prompt gives way to the role, and a missing or empty role to the session id, so
        // there is normally something to tell children apart.
        if (description.isEmpty())
            description = meta.agentRole && !meta.agentRole->isEmpty() ? *meta.agentRole : child.sessionId;
        const bool running = ConversationReader::SessionStates::isLive(child.state);
        const QDateTime createdAt = meta.startedAt.value_or(child.lastUserMessageTime.value_or(child.lastModified));
        // The last modification stands in as the finish time of a child that is no longer live.
        const auto finishedAt = running ? std::nullopt : std::optional(child.lastModified);
        // Avoids showing the same word twice: a child with no nickname, no prompt and the role
        // "explorer" has that as both name and description, and only the name is kept.
        entries.append({subagentRow(rules, name, description == name ? QString() : description, running,
                                    SessionTexts::contextTokens(child), createdAt, finishedAt),
                        running, createdAt});
    }
    // Running children come first, then the newest by creation time; equal ones keep their
    // incoming order. This must happen before subagentList cuts the rows, or a running child could
    // be hidden behind finished ones.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.running != b.running ? a.running : a.createdAt > b.createdAt;
    });
    QVariantList rows;
    for (const Entry& entry : entries)
        rows << entry.row;
    const auto running = std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.running; });
    return subagentList(entries.size(), running, rows);
}

QVariantMap claudeSubagentList(const SessionListRules& rules, const QList<SubAgentInfo>& agents)
{
    QVariantList running;
    QVariantList finished;
    // Splitting into two lists puts running agents first while each group keeps the order it was
    // given; unlike the Codex list, nothing is sorted by time.
    for (const SubAgentInfo& agent : agents)
        (agent.isRunning ? running : finished)
            << subagentRow(rules, agent.agentType, agent.description, agent.isRunning, agent.contextTokens,
                           agent.createdAt, agent.finishedAt);
    return subagentList(agents.size(), running.size(), running + finished);
}

QString windowMetricsLine(const ConversationInfo& c)
{
    const qint64 context = SessionTexts::contextTokens(c);
    QStringList pieces;
    if (context >= 1)
        pieces << compactCountText(context) + QStringLiteral(" ctx");
    // The dot is a piece of its own, so the join puts a space on both sides of it.
    if (c.outputTokens >= 1)
        pieces << QStringLiteral("·") << compactCountText(c.outputTokens) + QStringLiteral(" out");
    if (c.modelName)
        pieces << QStringLiteral("·") << shortModelName(*c.modelName);
    return pieces.join(u' ');
}

// Uses windowEffectiveState where the island row uses effectiveState, so the two views may treat
// the same session differently. A pending question or permission sets the character's mood but
// does not by itself change the status line.
QVariantMap windowRow(const SessionListRules& rules, const ConversationInfo& c, bool allProjects)
{
    const SessionStatus& status = rules.status();
    const SessionState state = status.windowEffectiveState(c);
    const bool pending = status.hasPendingQuestion(c) || status.hasPendingPermission(c);
    const QString tool = SessionTexts::trimmedTool(c);
    QVariantMap row{
        {QStringLiteral("id"), c.sessionId},
        {QStringLiteral("character"), character(rules, pending ? QStringLiteral("permission") : moodOf(state))},
        {QStringLiteral("statusWord"), status.statusLabel(c)},
        {QStringLiteral("statusColor"), status.statusColor(c)},
        {QStringLiteral("age"), isLiveAge(state) ? relativeAgeText(SessionTexts::activityTime(c), rules.now())
                                                 : shortAgeText(c.completedAt.value_or(c.lastModified), rules.now())},
        {QStringLiteral("branch"), isDisplayableBranchName(c.branchName) ? *c.branchName : QString()},
        {QStringLiteral("project"), allProjects ? c.projectName : QString()},
        {QStringLiteral("agent"), agentDisplayName(c.agentType)},
        {QStringLiteral("hasPrompt"), c.lastUserMessage.has_value()},
        {QStringLiteral("prompt"), c.lastUserMessage ? (c.isPeersMessage ? QStringLiteral("peers: ") : QStringLiteral("나: ")) +
                                                           *c.lastUserMessage
                                                     : QString()},
        {QStringLiteral("metrics"), windowMetricsLine(c)},
    };
    const bool working = state == SessionState::active || state == SessionState::compacting;
    const auto preview = SessionTexts::assistantPreviewText(c);
    // Exactly one kind of line is chosen: permission first, then the assistant's preview, then the
    // working text, then the finished tool. A session matching none of them stays at "none".
    // `statusText` is set only for "text" and "shimmer", so readers must check `statusLine` first.
    QString line = QStringLiteral("none");
    if (state == SessionState::permission) {
        line = QStringLiteral("permission");
        row[QStringLiteral("permissionTool")] = c.permissionTool.value_or(QStringLiteral("Permission needed"));
        row[QStringLiteral("permissionDescription")] = c.permissionDescription.value_or(QString());
    } else if (preview) {
        line = QStringLiteral("text");
        row[QStringLiteral("statusText")] = *preview;
    } else if (working) {
        line = QStringLiteral("shimmer");
        row[QStringLiteral("statusText")] = state == SessionState::compacting ? SessionTexts::compactingStatusText(c.agentType)
                                                                              : status.workingStatusText(c);
    } else if (state == SessionState::completed && !tool.isEmpty()) {
        line = QStringLiteral("text");
        row[QStringLiteral("statusText")] = QString(QStringLiteral("Finished: ") + tool);
    }
    row[QStringLiteral("statusLine")] = line;
    // A completed session's tool can appear only in the "Finished: " text, not here.
    row[QStringLiteral("tool")] = working || state == SessionState::permission ? tool : QString();
    return row;
}

}  // namespace SessionRows

// `model` is a reference into the hash: looking up a new id inserts a null pointer, and the
// assignment below stores the new list in that slot. Later calls return the same object with its
// rows updated, so views bound to it stay bound.
QObject* SessionCardModels::update(const QString& sessionId, const QList<QVariantMap>& cards)
{
    KeyedListModel*& model = m_models[sessionId];
    if (!model)
        model = new KeyedListModel(m_owner);
    model->setRows(cards);
    return model;
}

// Forgets the list of every session outside the set; if such a session comes back, update makes a
// new one.
void SessionCardModels::keepOnly(const QSet<QString>& sessionIds)
{
    for (auto it = m_models.begin(); it != m_models.end();) {
        if (sessionIds.contains(it.key())) {
            ++it;
            continue;
        }
        // Deletion waits for the event loop, as a view may still be using the list. The pointer
        // has to be read before the erase, which also supplies the next iterator.
        it.value()->deleteLater();
        it = m_models.erase(it);
    }
}
