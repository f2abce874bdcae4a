/*
 * Drives the first-run steps and holds the state their view shows. Button calls go through
 * setStep, timers advance the animation and re-check the Accessibility grant, and a scan on a pool
 * thread comes back through publishScan on the application's thread. Each group of properties
 * shares one signal, sent after its fields are set, so a listener reads a consistent set. appear
 * starts the timers and disappear drops them; the step, the animation time and the scan result
 * survive in between.
 */
#include "ui/OnboardingFlow.h"

#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/SoftAssert.h"
#include "ui/OnboardingPairingStep.h"
#include "ui/PairingAccount.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>

namespace {

constexpr int kStepMs = 300;
constexpr int kHeroStartMs = 350;

// Builds the map for one card. A count of 12 with 3 active gives the value "12" and the footer "3
// active"; with none active the footer is "sessions". A card marked comingSoon ignores both
// numbers and has an empty footer.
QVariantMap agentCard(const QString& name, const QString& accent, qint64 count, qint64 active, bool comingSoon)
{
    QString footer;
    if (!comingSoon)
        footer = active >= 1 ? OnboardingFlow::tr("%1 active").arg(active) : OnboardingFlow::tr("sessions");
    return {{QStringLiteral("name"), name},
            {QStringLiteral("accent"), accent},
            {QStringLiteral("value"), comingSoon ? QStringLiteral("Coming soon") : QString::number(count)},
            {QStringLiteral("comingSoon"), comingSoon},
            {QStringLiteral("showsActive"), !comingSoon && active >= 1},
            {QStringLiteral("footer"), footer}};
}

}  // namespace

// Reads trust from m_services, as the parameter has been moved from by then. The account is held
// by reference and must outlive the flow.
OnboardingFlow::OnboardingFlow(Services services, Callbacks callbacks, OnboardingPairingStep* pairing, QObject* parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_callbacks(std::move(callbacks)),
      m_pairing(pairing),
      m_reduceMotion(m_services.reduceMotion),
      m_accessibilityGranted(m_services.trust->isProcessTrusted())
{
    m_steps = {Step::hero, Step::permissions, Step::pairing, Step::features, Step::scan};
    // Removing the step here is enough to shorten the counter, and heroStartAction looks in the
    // same list to decide where to go.
    if (!m_services.asksForAccessibility)
        std::erase(m_steps, Step::permissions);
    // The flow becomes the QObject parent and so deletes the pairing step with itself.
    m_pairing->setParent(this);
}

// Defined here because the header only declares ClockTimer, and destroying the unique_ptr members
// needs the complete type.
OnboardingFlow::~OnboardingFlow() = default;

QString OnboardingFlow::headerTitle(Step step)
{
    switch (step) {
    case Step::hero: return QStringLiteral("Welcome");
    case Step::permissions: return QStringLiteral("권한");
    case Step::pairing: return QStringLiteral("페어링");
    case Step::features: return QStringLiteral("기능");
    case Step::scan: return QStringLiteral("준비 완료");
    }
    return {};
}

QString OnboardingFlow::counterText() const
{
    return QStringLiteral("%1 / %2").arg(progressIndex() + 1).arg(progressCount());
}

// Looks the step up in m_steps rather than using its enum value: pairing is "3 / 5" with the
// permissions step and "2 / 4" without it.
int OnboardingFlow::progressIndex() const
{
    return int(std::find(m_steps.begin(), m_steps.end(), m_step) - m_steps.begin());
}

QObject* OnboardingFlow::pairingObject() const
{
    return m_pairing;
}

QVariantList OnboardingFlow::agentCards() const
{
    const OnboardingScanSummary& s = m_scanSummary;
    return {agentCard(QStringLiteral("Claude Code"), QStringLiteral("orange"), s.claudeCount, s.claudeActiveCount, false),
            agentCard(QStringLiteral("Codex"), QStringLiteral("purple"), s.codexCount, s.codexActiveCount, false),
            agentCard(QStringLiteral("Gemini"), QStringLiteral("blue"), s.geminiCount, s.geminiActiveCount, true)};
}

QString OnboardingFlow::summaryText() const
{
    return tr("프로젝트 %1개 · 활성 세션 %2개").arg(m_scanSummary.projectCount).arg(m_scanSummary.activeCount);
}

void OnboardingFlow::appear(double width, double height)
{
    VB_ASSERT_MAIN_THREAD(return);
    // The timers are checked separately from m_appeared, so showing the window again after
    // disappear restarts them without repeating the first-time setup below.
    if (!m_clockTimer)
        m_clockTimer = m_services.clock->startTimer(clockTick, true, [this] { advanceAnimationClock(); });
    if (!m_pollTimer)
        m_pollTimer = m_services.clock->startTimer(accessibilityPoll, true, [this] {
            // The timer runs through all steps, but the grant is queried only while its step is on
            // screen.
            if (m_step == Step::permissions)
                recheckAccessibility();
        });
    if (m_appeared)
        return;
    m_appeared = true;
    pointerLeft(width, height);
    m_showConstellation = true;
    m_pulseOn = true;
    emit motionChanged();
    setAccessibilityGranted(m_services.trust->isProcessTrusted());
}

void OnboardingFlow::disappear()
{
    m_clockTimer.reset();
    m_pollTimer.reset();
}

void OnboardingFlow::pointerMoved(double x, double y)
{
    const QPointF point(x, y);
    if (point == m_mouse)
        return;
    m_mouse = point;
    emit mouseChanged();
}

void OnboardingFlow::pointerLeft(double width, double height)
{
    pointerMoved(width / 2, height / 2);
}

void OnboardingFlow::advanceAnimationClock()
{
    if (m_reduceMotion) {
        // With reduced motion the first tick jumps to reducedMotionTime and later ones do nothing.
        // At 5 seconds both constellation phases, which end at 3.6 and 4.4, are complete, so the
        // still picture shows finished characters.
        if (m_time != 0)
            return;
        m_time = reducedMotionTime;
    } else {
        // Time counts ticks of 83 ms, not the wall clock, so the animation resumes where it
        // stopped after the window was away.
        m_time += std::chrono::duration<double>(clockTick).count();
    }
    emit timeChanged();
}

void OnboardingFlow::setStep(Step step, int animationMs)
{
    // Set before the signal, because stepChanged also announces the duration the view uses for
    // this very change.
    m_stepAnimationMs = animationMs;
    m_step = step;
    emit stepChanged();
}

void OnboardingFlow::setAccessibilityGranted(bool granted)
{
    // Polls arrive every second, so only a real change is announced.
    if (granted == m_accessibilityGranted)
        return;
    m_accessibilityGranted = granted;
    emit accessibilityChanged();
}

void OnboardingFlow::heroStartAction()
{
    if (std::find(m_steps.begin(), m_steps.end(), Step::permissions) == m_steps.end()) {
        enterPairing(kHeroStartMs);
        return;
    }
    // Queried again so that the step opens with the current grant rather than the one from an
    // earlier check.
    setAccessibilityGranted(m_services.trust->isProcessTrusted());
    setStep(Step::permissions, kHeroStartMs);
}

void OnboardingFlow::back()
{
    switch (m_step) {
    case Step::hero: return;
    case Step::permissions:
    // Pairing returns to the first step too, passing over permissions.
    case Step::pairing: setStep(Step::hero, kStepMs); return;
    case Step::features: setStep(Step::pairing, kStepMs); return;
    case Step::scan: setStep(Step::features, kStepMs); return;
    }
}

void OnboardingFlow::requestAccessibilityFromOnboarding()
{
    VB_ASSERT_MAIN_THREAD(return);
    Defaults::standard()->set(QStringLiteral("accessibilityPermissionRequested"), true);
    // Arms the callback again, so a grant that follows this request is reported even if an earlier
    // one was.
    m_handledAccessibilityReturn = false;
    if (m_callbacks.onOpenAccessibilitySettings)
        m_callbacks.onOpenAccessibilitySettings();
    (void)m_services.trust->isProcessTrustedWithPrompt();
    // Earlier requests keep their re-checks; only the ones that already ran are dropped.
    std::erase_if(m_rechecks, [](const auto& timer) { return !timer->isActive(); });
    // Re-checks fall due 1, 2, up to 30 seconds after the request, whichever step is showing by
    // then.
    for (int second = 1; second <= requestRechecks; ++second)
        m_rechecks.push_back(
            m_services.clock->startTimer(std::chrono::seconds(second), false, [this] { recheckAccessibility(); }));
}

// Runs onAccessibilityGranted only when this call sees the grant change from absent to present,
// and once per request: losing and regaining it without a new request stays silent. A grant first
// noticed by appear or heroStartAction updates the property but does not run the callback.
void OnboardingFlow::recheckAccessibility()
{
    const bool was = m_accessibilityGranted;
    setAccessibilityGranted(m_services.trust->isProcessTrusted());
    if (was || !m_accessibilityGranted || m_handledAccessibilityReturn)
        return;
    m_handledAccessibilityReturn = true;
    if (m_callbacks.onAccessibilityGranted)
        m_callbacks.onAccessibilityGranted();
}

void OnboardingFlow::applicationDidBecomeActive()
{
    recheckAccessibility();
}

void OnboardingFlow::continueToPairing()
{
    enterPairing(kStepMs);
}

void OnboardingFlow::enterPairing(int animationMs)
{
    // Asks for a code only when there is neither a code nor a pairing, so going back and entering
    // again keeps the code already shown.
    if (!m_services.account.shortCode() && !m_services.account.isPaired())
        (void)m_services.account.generatePairingRequest();
    setStep(Step::pairing, animationMs);
}

void OnboardingFlow::continueToFeatures()
{
    setStep(Step::features, kStepMs);
}

void OnboardingFlow::continueToScan()
{
    // Started before the step changes, so the scan view already finds isScanning true when it
    // opens.
    startLocalSessionScan();
    setStep(Step::scan, kStepMs);
}

void OnboardingFlow::startLocalSessionScan()
{
    VB_ASSERT_MAIN_THREAD(return);
    // One scan at a time: a second call while one is running is dropped, not queued.
    if (m_isScanning)
        return;
    m_isScanning = true;
    emit scanChanged();
    const QDateTime now = m_services.clock->now();
    // The worker gets its own copies of the scan function and the time and does not touch the
    // flow. The QPointer is tested only in the queued call, on the thread where the flow lives, so
    // the flow cannot vanish between the test and its use.
    QThreadPool::globalInstance()->start([scan = m_services.scan, now, self = QPointer<OnboardingFlow>(this)] {
        const OnboardingScanSummary summary = scan(now);
        // The application object outlives any flow; the flow may be gone by the time this runs.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, summary] { if (self) self->publishScan(summary); }, Qt::QueuedConnection);
    });
}

void OnboardingFlow::publishScan(const OnboardingScanSummary& summary)
{
    m_scanSummary = summary;
    // Cleared before the signal, so listeners see the new summary as finished and may start
    // another scan at once.
    m_isScanning = false;
    emit scanChanged();
}

void OnboardingFlow::start()
{
    // The callbacks are optional; an unset std::function would throw when called.
    if (m_callbacks.onStart)
        m_callbacks.onStart();
}

void OnboardingFlow::quit()
{
    if (m_callbacks.onQuit)
        m_callbacks.onQuit();
}
