/*
 * Completes each answer synchronously after logging the session id; the answer text itself is
 * neither used nor logged, and the callback must be callable.
 */
#include "app/UnwiredQuestionAnswering.h"

#include "platform/Log.h"
#include "session/SessionTypes.h"

void UnwiredQuestionAnswering::answer(const PermissionInfo& question, const QString& /*answer*/,
                                      bool /*finishesQuestion*/, std::function<void()> finished)
{
    Log::console(lcApp, "Island", QStringLiteral("no route for an answer to session %1").arg(question.sessionId));
    finished();
}
