/*
 * Stands in for both the decision route and the answer route by logging the click and completing
 * it. The callback runs before the method returns and must not be empty, since calling an empty
 * std::function throws.
 */
#include "app/UnwiredIslandActions.h"

#include "platform/Log.h"
#include "session/SessionTypes.h"

void UnwiredIslandActions::submit(const PermissionInfo& request, const QString& optionKey,
                                  std::function<void()> finished)
{
    // The three-argument arg() substitutes in one pass, so a "%2" inside an option key is left
    // alone.
    Log::console(lcApp, "Island",
                 QStringLiteral("no route for the decision %1 on %2 of session %3")
                     .arg(optionKey, request.tool, request.sessionId));
    finished();
}

void UnwiredIslandActions::answer(const PermissionInfo& question, const QString& /*answer*/,
                                  bool /*finishesQuestion*/, std::function<void()> finished)
{
    Log::console(lcApp, "Island", QStringLiteral("no route for an answer to session %1").arg(question.sessionId));
    finished();
}
