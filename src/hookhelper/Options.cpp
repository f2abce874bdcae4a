/*
 * Turns the helper's command line into an Options value. The first argument picks the mode; the
 * rest are read from left to right as bare switches or as a name followed by its value. An unknown
 * word, a missing value or an absent runtime folder fails the whole parse, so a caller gets usable
 * options or nothing.
 */
#include "hookhelper/Options.h"

namespace {

// Splits at each comma and keeps empty pieces, in order: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty source.
std::vector<std::string> sourceList(const std::string& text)
{
    std::vector<std::string> sources;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // Without a comma the count is npos - start, which substr cuts down to the rest of the
        // text.
        sources.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return sources;
        start = comma + 1;
    }
}

std::optional<Options::Mode> modeNamed(const std::string& name)
{
    if (name == "send")
        return Options::Mode::Send;
    if (name == "ask")
        return Options::Mode::Ask;
    if (name == "statusline")
        return Options::Mode::StatusLine;
    return std::nullopt;
}

}  // namespace

std::optional<Options> parseOptions(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return std::nullopt;
    const auto mode = modeNamed(arguments.front());
    if (!mode)
        return std::nullopt;
    Options options;
    options.mode = *mode;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--superset" || name == "--tty" || name == "--pgrp") {
            (name == "--superset" ? options.superset : name == "--tty" ? options.tty : options.pgrp) = true;
            continue;
        }
        if (i + 1 >= arguments.size())
            return std::nullopt;
        // The next argument is the value even if it starts with dashes; stepping i here keeps it
        // from being read as a name.
        const std::string& value = arguments[++i];
        if (name == "--runtime-dir")
            options.runtimeDir = value;
        else if (name == "--event")
            options.eventSources = sourceList(value);
        else if (name == "--session")
            options.sessionSources = sourceList(value);
        else if (name == "--cwd")
            options.cwdSources = sourceList(value);
        else if (name == "--agent")
            options.agent = value;
        else if (name == "--log")
            options.logPrefix = value;
        else if (name == "--banner")
            options.banner = value;
        else if (name == "--farewell")
            options.farewell = value;
        else
            return std::nullopt;
    }
    if (options.runtimeDir.empty())
        return std::nullopt;
    return options;
}
