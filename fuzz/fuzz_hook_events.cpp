// A line on the app's hook socket, read as the socket's reader reads one: it comes out as an
// event, with its events-log line, or as a reason for dropping it, never as both or neither.

#include "FuzzSupport.h"
#include "agents/EventWatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const EventWatcher::ParsedLine parsed = EventWatcher::parseLine(Fuzz::bytes(data, size).toByteArray());
    FUZZ_CHECK(parsed.event.has_value() == parsed.dropReason.isEmpty());
    if (parsed.event)
        (void)EventWatcher::eventsLogLine(*parsed.event);
    return 0;
}
