// The hook helper's reader on an agent's payload: whatever it makes of the input, the line it
// forwards is one the app reads, and the request's hash is computed without a fault.

#include "FuzzSupport.h"
#include "hookhelper/HookPayload.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    JsonText::Document document = JsonText::parse(text);
    if (document.kind != JsonText::Document::Kind::Object)
        return 0;
    const HookPayload payload(std::move(document.members));
    (void)dedupHash(permissionToolName(payload), permissionDescription(payload));
    const std::string line = payload.line();
    QJsonParseError error;
    const QJsonDocument read = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    if (!read.isObject())
        std::fprintf(stderr, "the app refuses the forwarded line: %s\n", qPrintable(error.errorString()));
    FUZZ_CHECK(read.isObject());
    return 0;
}
