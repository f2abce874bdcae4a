/*
 * Drives the onboarding flow and its pairing step without a window, by calling the methods behind
 * the buttons. A flow test sets the fixture's fields, calls make() to build the flow and let it
 * appear, then steps through it while the fake clock stands in for real waiting. The session scan
 * is the exception: it runs on the real thread pool, so its test waits for the result. The pairing
 * card tests build an OnboardingPairingStep of their own around the same recording account and
 * pasteboard.
 */
#include "ui/OnboardingFlow.h"
#include "ui/OnboardingPairingStep.h"

#include "RecordingAccount.h"
#include "platform/Defaults.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakePasteboard.h"
#include "support/TempHome.h"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>

using namespace std::chrono_literals;
using Step = OnboardingFlow::Step;

namespace {

class OnboardingFlowTest : public TempHomeTest {
protected:
    RecordingAccount account;
    std::shared_ptr<FakeAccessibilityTrust> trust = std::make_shared<FakeAccessibilityTrust>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    // make() hands the flow a lambda that looks this member up at each scan, so a test replaces
    // the scan by assigning here.
    std::function<OnboardingScanSummary(const QDateTime&)> scanner = [](const QDateTime&) { return OnboardingScanSummary{}; };
    // Raised by the callbacks that make() installs; the tests read them to see how often the flow
    // called out.
    int starts = 0, settingsOpened = 0, grants = 0;
    bool reduceMotion = false;
    bool asksForAccessibility = true;  // the flow as a system with the permission walks it
    // Declared last so that it is destroyed first, while the account, clock and scanner it was
    // given still exist.
    std::unique_ptr<OnboardingFlow> flow;

    // A scan started by a step runs on the thread pool and calls this fixture's scanner.
    void TearDown() override
    {
        // Must come before the base class cleans up and the members die, or a late scan would call
        // into a fixture that is gone.
        QThreadPool::globalInstance()->waitForDone();
        TempHomeTest::TearDown();
    }

    // A second call destroys the flow of the first, so a reference returned earlier must not be
    // used after it.
    OnboardingFlow& make()
    {
        OnboardingFlow::Callbacks callbacks{[this] { ++starts; }, [this] { ++settingsOpened; }, [this] { ++grants; }, {}};
        // The image stands for any successful encoding: its pixels are left unset, as these tests
        // depend on its existence and not its content.
        auto* pairing = new OnboardingPairingStep(account, pasteboard, clock, [](const QString&, int) {
            return QImage(320, 320, QImage::Format_RGB32);
        });
        flow = std::make_unique<OnboardingFlow>(
            OnboardingFlow::Services{account, trust, clock, [this](const QDateTime& now) { return scanner(now); }, reduceMotion,
                                     asksForAccessibility},
            std::move(callbacks), pairing);
        // The size also fixes the starting pointer position, its centre at (720, 450).
        flow->appear(1440, 900);
        return *flow;
    }
};

TEST_F(OnboardingFlowTest, HeaderNamesEachStepAndCountsIt)
{
    OnboardingFlow& f = make();
    EXPECT_EQ(f.stepTitle(), QStringLiteral("Welcome"));
    EXPECT_EQ(f.counterText(), QStringLiteral("1 / 5"));
    const std::pair<Step, const char*> headers[] = {
        {Step::permissions, "권한"}, {Step::pairing, "페어링"}, {Step::features, "기능"}, {Step::scan, "준비 완료"}};
    for (const auto& [step, title] : headers)
        EXPECT_EQ(OnboardingFlow::headerTitle(step), QString::fromUtf8(title));
    // Jumps from the first step to the third, which shows that the counter gives the step's place
    // in the order and not the number of steps walked.
    f.continueToPairing();
    EXPECT_EQ(f.counterText(), QStringLiteral("3 / 5"));
}

TEST_F(OnboardingFlowTest, WithoutAnAccessibilityPermissionTheFlowHasFourSteps)
{
    // Set before make(), which passes the value on when it builds the flow.
    asksForAccessibility = false;
    OnboardingFlow& f = make();
    EXPECT_EQ(f.counterText(), QStringLiteral("1 / 4"));
    f.heroStartAction();
    EXPECT_EQ(f.currentStep(), Step::pairing) << "the start leads straight to pairing";
    EXPECT_EQ(f.stepAnimationMs(), 350);
    EXPECT_EQ(account.requests, 1) << "the pairing request starts on the way, as from the Accessibility step";
    EXPECT_EQ(f.counterText(), QStringLiteral("2 / 4"));
    // The index counts from zero where the counter text counts from one, so "2 / 4" goes with 1.
    EXPECT_EQ(f.progressIndex(), 1);
    f.continueToFeatures();
    f.continueToScan();
    EXPECT_EQ(f.counterText(), QStringLiteral("4 / 4"));
    // Three steps back from the scan: features, pairing, then the welcome step, with no
    // Accessibility step between the last two.
    f.back();
    f.back();
    f.back();
    EXPECT_EQ(f.currentStep(), Step::hero);
}

TEST_F(OnboardingFlowTest, ButtonsMoveBetweenStepsAsTheTableSays)
{
    // A permission that is already there does not make the start skip its step.
    trust->trusted = true;
    OnboardingFlow& f = make();
    f.heroStartAction();
    EXPECT_EQ(f.currentStep(), Step::permissions);
    EXPECT_EQ(f.stepAnimationMs(), 350) << "only the welcome step's start is slower";
    f.back();
    EXPECT_EQ(f.currentStep(), Step::hero);
    EXPECT_EQ(f.stepAnimationMs(), 300);

    f.heroStartAction();
    f.continueToPairing();
    f.back();
    EXPECT_EQ(f.currentStep(), Step::hero) << "back from pairing skips the Accessibility step";
    f.continueToPairing();
    f.continueToFeatures();
    f.back();
    EXPECT_EQ(f.currentStep(), Step::pairing);
    f.continueToFeatures();
    f.continueToScan();
    EXPECT_EQ(f.currentStep(), Step::scan);
    f.back();
    EXPECT_EQ(f.currentStep(), Step::features);
    // Reaching the last step has not called the start callback; that takes start() itself.
    EXPECT_EQ(starts, 0);
    f.continueToScan();
    f.start();
    EXPECT_EQ(starts, 1);
}

TEST_F(OnboardingFlowTest, ContinuingToPairingAsksForACodeOnlyWhenNoneIsThere)
{
    OnboardingFlow& f = make();
    f.continueToPairing();
    // Neither a code nor a pairing exists yet, so this is the one call that sends a request. The
    // two below find a code and then a pairing, and the count stays at 1.
    EXPECT_EQ(account.requests, 1);
    account.code = QStringLiteral("12345678");  // no pairing page, so no link
    f.continueToPairing();
    account.code.reset();
    account.paired = true;
    f.continueToPairing();
    EXPECT_EQ(account.requests, 1);
    account.finish();
}

TEST_F(OnboardingFlowTest, AGrantWhileAwayBringsTheWindowBackOncePerRequest)
{
    OnboardingFlow& f = make();
    f.heroStartAction();
    // One request does three things: it opens the settings, prompts, and stores a flag in the
    // defaults.
    f.requestAccessibilityFromOnboarding();
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_EQ(trust->prompts, 1);
    EXPECT_TRUE(Defaults::standard()->boolValue(QStringLiteral("accessibilityPermissionRequested")));

    // Nothing tells the flow about the change; it notices at a poll, which the second on the clock
    // lets run.
    trust->trusted = true;
    clock->advance(1s);
    EXPECT_TRUE(f.accessibilityGranted());
    EXPECT_EQ(grants, 1);
    // Revoked and granted again without a new request: no second call.
    trust->trusted = false;
    clock->advance(1s);
    EXPECT_FALSE(f.accessibilityGranted());
    trust->trusted = true;
    clock->advance(1s);
    EXPECT_EQ(grants, 1);
    // A new request re-arms it.
    trust->trusted = false;
    clock->advance(1s);
    f.requestAccessibilityFromOnboarding();
    trust->trusted = true;
    clock->advance(1s);
    EXPECT_EQ(grants, 2);
    EXPECT_EQ(f.currentStep(), Step::permissions) << "the grant does not move on by itself";
}

TEST_F(OnboardingFlowTest, OffTheStepOnlyRecheckOrActivationSeesTheGrant)
{
    OnboardingFlow& f = make();
    f.heroStartAction();
    f.requestAccessibilityFromOnboarding();
    f.back();
    // The flow has left the Accessibility step, so once these re-checks are used up no timer looks
    // at the permission any more.
    clock->advance(31s);  // the thirty re-checks ran out
    trust->trusted = true;
    clock->advance(5s);
    EXPECT_FALSE(f.accessibilityGranted()) << "the poll runs on the Accessibility step only";
    EXPECT_EQ(grants, 0);
    // Activation checks at once, and the earlier request is still waiting for its answer, so the
    // grant is called back.
    f.applicationDidBecomeActive();
    EXPECT_EQ(grants, 1);
}

TEST_F(OnboardingFlowTest, APermissionGrantedBeforehandNeverCallsBack)
{
    // Granted before make(), so the flow starts out knowing it. With no request made, neither the
    // poll nor the activation has anything to report.
    trust->trusted = true;
    OnboardingFlow& f = make();
    EXPECT_TRUE(f.accessibilityGranted());
    f.heroStartAction();
    clock->advance(3s);
    f.applicationDidBecomeActive();
    EXPECT_EQ(grants, 0);
}

TEST_F(OnboardingFlowTest, ClockRunsAtThirtyTicksAndReduceMotionPinsIt)
{
    OnboardingFlow& f = make();
    EXPECT_TRUE(f.showConstellation());
    EXPECT_EQ(f.mouse(), QPointF(720, 450));
    clock->advance(1s);
    // A tick is about 0.033 s, so the tolerance allows for one tick more or less.
    EXPECT_NEAR(f.time(), 1.0, 0.05);
    f.disappear();
    clock->advance(1s);
    EXPECT_NEAR(f.time(), 1.0, 0.05) << "no ticks while hidden";

    reduceMotion = true;
    OnboardingFlow& reduced = make();
    // Time is still zero right after appearing; the pinned value arrives within the next 100 ms.
    EXPECT_EQ(reduced.time(), 0.0);
    clock->advance(100ms);
    EXPECT_EQ(reduced.time(), OnboardingFlow::reducedMotionTime);
    EXPECT_TRUE(reduced.showConstellation());
    EXPECT_TRUE(reduced.pulseOn());
    reduced.disappear();
    reduced.appear(1440, 900);
    clock->advance(1s);
    EXPECT_EQ(reduced.time(), OnboardingFlow::reducedMotionTime) << "reappearing does not start the clock";
}

TEST_F(OnboardingFlowTest, OneScanRunsAtATimeAndItsResultReplacesTheCards)
{
    // Starts at zero, so the scan blocks in acquire() on its pool thread and isScanning() stays
    // true until the test lets go.
    std::binary_semaphore release(0);
    // Atomic because the pool thread counts while the test thread reads.
    std::atomic<int> scans = 0;
    OnboardingScanSummary found;
    found.claudeCount = 12;
    found.claudeActiveCount = 1;
    found.codexCount = 3;
    found.geminiCount = 7;
    found.geminiActiveCount = 2;
    // The active total matches the parts, 1 + 2; codex has no active count set, which is the case
    // without a badge.
    found.activeCount = 3;
    found.projectCount = 4;
    scanner = [&](const QDateTime&) {
        ++scans;
        release.acquire();
        return found;
    };
    OnboardingFlow& f = make();
    f.continueToScan();
    EXPECT_TRUE(f.isScanning());
    // Asks again in two ways while the first scan is held: directly, and by leaving the step and
    // coming back. The single release() below would serve just one scan.
    f.startLocalSessionScan();
    f.back();
    f.continueToScan();
    release.release();
    ASSERT_TRUE(waitUntil([&] { return !f.isScanning(); }));
    EXPECT_EQ(scans.load(), 1);
    EXPECT_EQ(f.scanSummary(), found);

    const QVariantList cards = f.agentCards();
    ASSERT_EQ(cards.size(), 3);
    const QVariantMap claude = cards[0].toMap(), codex = cards[1].toMap(), gemini = cards[2].toMap();
    EXPECT_EQ(claude[QStringLiteral("value")], QStringLiteral("12"));
    EXPECT_EQ(claude[QStringLiteral("footer")], QStringLiteral("1 active"));
    EXPECT_TRUE(claude[QStringLiteral("showsActive")].toBool());
    EXPECT_EQ(codex[QStringLiteral("footer")], QStringLiteral("sessions")) << "no zero badge";
    EXPECT_FALSE(codex[QStringLiteral("showsActive")].toBool());
    // The third card ignores what the scan found, 7 sessions with 2 active, and shows a fixed text
    // with an empty footer.
    EXPECT_EQ(gemini[QStringLiteral("value")], QStringLiteral("Coming soon"));
    EXPECT_EQ(gemini[QStringLiteral("footer")], QString());
    // Built from projectCount 4 and activeCount 3, not from the per-agent numbers.
    EXPECT_EQ(f.summaryText(), QStringLiteral("프로젝트 4개 · 활성 세션 3개"));
}

// --- The pairing step ---

TEST(OnboardingPairingCodeTest, EightDigitsShowAsTwoGroups)
{
    // Non-digits are dropped before counting. Exactly eight digits are split four and four, so
    // "ab12cd34ef56gh78" gives "1234 5678"; with seven, nine or none the input comes back
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"04711235", "0471 1235"}, {"0471-1235", "0471 1235"}, {"123456789", "123456789"},
        {"1234567", "1234567"},    {"", ""},                   {"ab12cd34ef56gh78", "1234 5678"}};
    for (const auto& [code, shown] : cases)
        EXPECT_EQ(OnboardingPairingStep::formatPairingCodeForDisplay(QString::fromUtf8(code)), QString::fromUtf8(shown)) << code;
}

TEST_F(OnboardingFlowTest, PairingCardFollowsTheAccountAndMakesEachQRImageOnce)
{
    // Counts calls of the image maker. Declared before the step whose lambda refers to it, so it
    // outlives that step.
    int made = 0;
    auto pairing = std::make_unique<OnboardingPairingStep>(account, pasteboard, clock, [&](const QString& link, int size) {
        ++made;
        EXPECT_EQ(size, 320);
        // A null image plays the part of a link that cannot be encoded.
        return link.contains(QLatin1String("bad")) ? QImage() : QImage(size, size, QImage::Format_RGB32);
    });
    EXPECT_EQ(pairing->cardState(), QStringLiteral("preparing"));
    EXPECT_EQ(pairing->continueTitle(), QStringLiteral("나중에"));

    account.code = QStringLiteral("04711235");
    account.url = QStringLiteral("https://pair.test/pair/04711235");
    // Repeats the reads a view would make on every frame; the account does not change in between.
    for (int frame = 0; frame < 30; ++frame) {
        EXPECT_EQ(pairing->cardState(), QStringLiteral("code"));
        // The whole link is percent-encoded, so its own slashes and colon cannot be taken for
        // parts of the image address.
        EXPECT_EQ(pairing->qrSource(), QStringLiteral("image://pairingqr/https%3A%2F%2Fpair.test%2Fpair%2F04711235"));
    }
    EXPECT_EQ(made, 1) << "one image per link, not per frame";
    EXPECT_EQ(pairing->codeText(), QStringLiteral("0471 1235"));

    account.url = QStringLiteral("https://pair.test/pair/bad");
    EXPECT_EQ(pairing->cardState(), QStringLiteral("code")) << "a link without an image still shows the code";
    EXPECT_EQ(pairing->qrSource(), QString());

    account.url.reset();  // no pairing page
    EXPECT_EQ(pairing->cardState(), QStringLiteral("code"));
    EXPECT_EQ(pairing->qrSource(), QString()) << "nothing is encoded without a link";
    EXPECT_EQ(pairing->link(), QString());
    // One call for the good link and one for the bad; having no link added none.
    EXPECT_EQ(made, 2);

    account.code.reset();
    EXPECT_EQ(pairing->cardState(), QStringLiteral("preparing"));
    EXPECT_FALSE(pairing->hasCode());

    account.unconfigured = QStringLiteral("VESTIBROOK_BACKEND_URL is not set.");
    EXPECT_EQ(pairing->cardState(), QStringLiteral("unconfigured"));
    EXPECT_EQ(pairing->setupProblem(), *account.unconfigured);
    EXPECT_EQ(pairing->continueTitle(), QStringLiteral("나중에")) << "the flow goes on without pairing";

    // The setup problem is still set, so this also shows that being paired outranks it.
    account.paired = true;
    EXPECT_EQ(pairing->cardState(), QStringLiteral("connected"));
    EXPECT_EQ(pairing->deviceText(), QStringLiteral("iPhone 연결됨"));
    EXPECT_EQ(pairing->emailText(), QString());
    EXPECT_EQ(pairing->continueTitle(), QStringLiteral("다음 단계"));
}

TEST_F(OnboardingFlowTest, CopyMarksLastFromTheFirstPressAndStayApart)
{
    // The maker yields only null images: copying needs the code and the link, not a picture.
    OnboardingPairingStep pairing(account, pasteboard, clock, [](const QString&, int) { return QImage(); });
    pairing.copyPairingCode();
    EXPECT_FALSE(pairing.copiedCode()) << "nothing to copy";
    EXPECT_TRUE(pasteboard->written.isEmpty());

    account.code = QStringLiteral("04711235");
    account.url = QStringLiteral("https://pair.test/pair/04711235");
    pairing.copyPairingCode();
    EXPECT_EQ(pasteboard->written, QStringList{QStringLiteral("04711235")}) << "the digits, without the display space";
    EXPECT_TRUE(pairing.copiedCode());
    EXPECT_FALSE(pairing.copiedURL());
    // The code is pressed at 0 and again at 1000 ms, the link at 1000 ms. At 1600 ms the code's
    // mark is gone although its second press is just 600 ms old, while the link's mark, equally
    // old, still shows. By 2600 ms that has ended too.
    clock->advance(1000ms);
    pairing.copyPairingCode();
    pairing.copyPairingURL();
    EXPECT_EQ(pasteboard->written.last(), *account.url);
    clock->advance(600ms);
    EXPECT_FALSE(pairing.copiedCode()) << "the first press's reset ends the mark";
    EXPECT_TRUE(pairing.copiedURL());
    clock->advance(1000ms);
    EXPECT_FALSE(pairing.copiedURL());
}

}  // namespace
