/*
 * Keeps one clipboard value in memory, which setText() and restore() replace and contents() and
 * text() read back. Two switches refuse reads through contents() or writes through setText(),
 * while a log and a counter tell written texts from restores.
 */
#pragma once

#include "platform/Pasteboard.h"

/// A clipboard held in memory; text is the "text/plain" format.
class FakePasteboard final : public Pasteboard {
public:
    static Contents textContents(const QString& text) { return {{{QStringLiteral("text/plain"), text.toUtf8()}}}; }

    std::optional<Contents> contents() override
    {
        if (!available)
            return std::nullopt;
        return held;
    }

    std::optional<QString> text() override
    {
        for (const auto& [format, bytes] : held.formats)
            if (format == QLatin1String("text/plain"))
                return QString::fromUtf8(bytes);
        return std::nullopt;
    }

    bool setText(const QString& text) override
    {
        // A refused write leaves both `held` and `written` untouched.
        if (!setTextSucceeds)
            return false;
        written.append(text);
        held = textContents(text);
        return true;
    }

    void restore(const Contents& contents) override
    {
        ++restores;
        held = contents;
    }

    bool available = true;
    bool setTextSucceeds = true;
    Contents held;
    QStringList written;
    int restores = 0;
};
