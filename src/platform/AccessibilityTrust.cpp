/*
 * Answers each trust question with yes and opens no page, through one instance made on first use
 * and shared by its callers.
 */
#include "platform/AccessibilityTrust.h"

namespace {

class AlwaysTrusted final : public AccessibilityTrust {
public:
    bool isProcessTrusted() override { return true; }
    bool isProcessTrustedWithPrompt() override { return true; }
    void openSettingsPage(const QUrl&) override {}
};

}  // namespace

std::shared_ptr<AccessibilityTrust> AccessibilityTrust::system()
{
    static const auto trust = std::make_shared<AlwaysTrusted>();
    return trust;
}
