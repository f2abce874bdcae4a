/*
 * Stands in for the script runner by storing each source and returning the answer given at
 * construction, whether or not it was built as available. One mutex guards the list, so scripts
 * may run on other threads while a test reads it.
 */
#pragma once

#include "platform/AppleScriptRunner.h"

#include <QStringList>

#include <mutex>

/// Answers every script with a fixed result and records the sources (from any thread).
class FakeAppleScriptRunner final : public AppleScriptRunner {
public:
    explicit FakeAppleScriptRunner(AppleScriptResult answer = {}, bool available = true)
        : m_answer(std::move(answer)), m_available(available)
    {
    }

    bool isAvailable() const override { return m_available; }

    AppleScriptResult run(const QString& source) override
    {
        std::lock_guard lock(m_mutex);
        m_sources.append(source);
        return m_answer;
    }

    [[nodiscard]] QStringList sources() const
    {
        std::lock_guard lock(m_mutex);
        return m_sources;
    }

private:
    AppleScriptResult m_answer;
    bool m_available;
    // Mutable so that the const sources() can lock it too.
    mutable std::mutex m_mutex;
    QStringList m_sources;
};
