#pragma once

#include <QString>

#include <functional>

struct PermissionInfo;

/// Delivers the user's answer to a permission card; `finished` runs once the decision has been
/// handled (delivered, refused or throttled), so the card stops showing it as on its way.
class PermissionDecisions {
public:
    virtual ~PermissionDecisions() = default;
    virtual void submit(const PermissionInfo& request, const QString& optionKey, std::function<void()> finished) = 0;
};

/// Sends the user's answer to a pending question, as one line the agent's terminal receives;
/// `finished` runs once the delivery is over, saying whether the answer reached the terminal.
class QuestionAnswering {
public:
    virtual ~QuestionAnswering() = default;
    virtual void answer(const PermissionInfo& question, const QString& answer, bool finishesQuestion,
                        std::function<void(bool delivered)> finished) = 0;
};
