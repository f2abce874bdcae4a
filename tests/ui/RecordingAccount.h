/*
 * Stands in for the pairing account: a test sets the public fields, calls publish() to announce
 * them, and ends waiting requests with finish(). Both kinds of request count themselves at once,
 * then suspend on the same signal, so one finish() resumes whatever is waiting.
 */
#pragma once

#include "ui/PairingAccount.h"

#include "support/EventLoop.h"

#include <QCoroSignal>

/// An account whose requests wait until the test finishes them; records what was asked.
class RecordingAccount final : public PairingAccount {
    Q_OBJECT
public:
    bool paired = false;
    std::optional<QString> url, code, failure, device, email, name, unconfigured;
    int requests = 0;
    int disconnects = 0;

    bool isPaired() const override { return paired; }
    std::optional<QString> backendProblem() const override { return unconfigured; }
    std::optional<QString> pairingURL() const override { return url; }
    std::optional<QString> shortCode() const override { return code; }
    std::optional<QString> error() const override { return failure; }
    std::optional<QString> pairedDeviceName() const override { return device; }
    std::optional<QString> pairedAccountEmail() const override { return email; }
    std::optional<QString> pairedAccountName() const override { return name; }

    QCoro::Task<> generatePairingRequest() override
    {
        ++requests;
        co_await qCoro(this, &RecordingAccount::finished);
    }
    QCoro::Task<bool> disconnectMac() override
    {
        ++disconnects;
        co_await qCoro(this, &RecordingAccount::finished);
        // Read after the wait, so a test sets paired to false before finish() to make the
        // disconnect succeed.
        co_return !paired;
    }

    /// Publishes new values, as the manager does.
    void publish() { emit changed(); }
    /// Ends the requests in flight.
    void finish()
    {
        emit finished();
        // Gives code that awaits the requests time to run before the test looks.
        processEventsFor(std::chrono::milliseconds(20));
    }

signals:
    void finished();
};
