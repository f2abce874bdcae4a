#pragma once

#include <QString>

/// The editor terminal a request went to.
struct IDETerminalBridgeDelivery {
    QString kind;
    QString appName;
    QString terminalName;
    QString terminalId;
    QString socketPath;
    bool operator==(const IDETerminalBridgeDelivery&) const = default;
};
