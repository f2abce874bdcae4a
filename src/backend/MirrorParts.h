#pragma once

#include <QString>

class AccountLink;
class BackendClient;
class Clock;

/// What the mirror's readers and writers of the paired account's rows share, built once by the
/// mirror: the backend's client (none while no backend is configured), this device's id, the
/// account and the clock. The references must outlive them.
struct MirrorParts {
    BackendClient* client;
    QString deviceId;
    AccountLink& account;
    Clock& clock;
};
