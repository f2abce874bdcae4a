#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

/// Turns SIGTERM, SIGINT and SIGHUP (the session ending, a shut-down, the controlling
/// terminal closing) into a call on the main thread, so the app tears down in order instead
/// of dying where it stands. One instance at a time; the default handlers return with it.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    ~TerminationSignals() override;

private:
    std::function<void(int)> m_onSignal;
    QSocketNotifier* m_notifier = nullptr;
};
