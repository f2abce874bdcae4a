// Rows of the hosted backend and the saved Codex sessions, decoded as the app decodes them; a
// saved session encodes and decodes again to itself.

#include "FuzzSupport.h"
#include "backend/ConversationEvents.h"
#include "backend/RemoteCommand.h"
#include "backend/UploaderTypes.h"
#include "shared/Agent.h"

#include <QJsonArray>
#include <QJsonDocument>

// Parses the input once as JSON and gives the same object to each row decoder; input that is not
// an object reaches them as an empty row. The last two parsers take the raw text instead, so they
// are exercised even when the input is not JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = Fuzz::bytes(data, size).toByteArray();
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    const QJsonObject row = document.object();
    (void)SessionNameRow::fromJson(row);
    (void)PermOpts::fromJson(row);
    (void)ExistingConversationTurnSnapshot::fromJson(row);
    (void)ConversationEvents::EventRow::fromJson(row);
    (void)ConversationEvents::EventSeqMaxRow::fromJson(row);
    (void)AnyCodable::fromJson(document.isArray() ? QJsonValue(document.array()) : QJsonValue(row));
    (void)StatusUpdate::fromJson(row);
    (void)RemotePromptCommand::fromRow(row);
    (void)RemotePromptCommand::fromRecord(row);
    // Only a row that decodes is held to the round trip. A field lost or changed by toJson makes
    // the two sessions differ and aborts the run.
    if (const auto session = PersistedCodexRemoteSession::fromJson(row))
        FUZZ_CHECK(PersistedCodexRemoteSession::fromJson(session->toJson()) == session);
    (void)ProjectSessionLoadOptions::parse(QString::fromUtf8(bytes));
    (void)RemoteCommands::parseRemoteCommandDate(QString::fromUtf8(bytes));
    return 0;
}
