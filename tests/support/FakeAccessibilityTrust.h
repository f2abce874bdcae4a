#pragma once

#include "platform/AccessibilityTrust.h"

#include <QList>

/// A trust state the test sets, with the prompts and opened pages recorded.
class FakeAccessibilityTrust final : public AccessibilityTrust {
public:
    bool isProcessTrusted() override { return trusted; }
    bool isProcessTrustedWithPrompt() override
    {
        ++prompts;
        return trusted;
    }
    void openSettingsPage(const QUrl& page) override { openedPages.append(page); }

    bool trusted = false;
    int prompts = 0;
    QList<QUrl> openedPages;
};
