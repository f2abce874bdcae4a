#pragma once

#include <QObject>

#include <QCoroSignal>
#include <QCoroTask>

#include <optional>

/// A yes-or-no answer that several paths race to give: the first one counts, later ones are
/// ignored, and a waiter resumes once it is known (at once when it already is).
class FirstOutcome : public QObject {
    Q_OBJECT

public:
    void resolve(bool value)
    {
        if (m_value)
            return;
        m_value = value;
        emit decided();
    }

    QCoro::Task<bool> wait()
    {
        if (!m_value)
            co_await qCoro(this, &FirstOutcome::decided);
        co_return *m_value;
    }

signals:
    void decided();

private:
    std::optional<bool> m_value;
};
