#pragma once

#include "platform/TtyDevice.h"

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QStringList>

/// Terminals that exist only in the test: which are the user's, whether input may be pushed,
/// where an open or a byte fails; records what was opened, pushed and closed.
class FakeTtyDevice final : public TtyDevice {
public:
    bool isUserTerminal(const QString& path) override { return !foreignTerminals.contains(path); }
    bool canPushInput() override { return capability; }

    int open(const QString& path) override
    {
        openedPaths.append(path);
        if (openErrors.contains(path))
            return -openErrors.value(path);
        ++openDescriptors;
        return 7;
    }

    int pushByte(int, char byte) override
    {
        if (failAtByte && pushedBytes == *failAtByte)
            return failErrno;
        ++pushedBytes;
        pushed.append(byte);
        return 0;
    }

    void close(int) override { --openDescriptors; }

    std::optional<WindowSize> windowSize(const QString&) override { return size; }

    bool capability = true;
    QSet<QString> foreignTerminals;
    QMap<QString, int> openErrors;
    /// Counted over every attempt: the byte at this position (0-based) fails.
    std::optional<int> failAtByte;
    int failErrno = 5;
    std::optional<WindowSize> size = WindowSize{120, 40};

    QStringList openedPaths;
    QByteArray pushed;
    int pushedBytes = 0;
    int openDescriptors = 0;
};
