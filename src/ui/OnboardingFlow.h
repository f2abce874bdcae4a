#pragma once

#include "ui/OnboardingScan.h"

#include <QObject>
#include <QPointF>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class AccessibilityTrust;
class Clock;
class ClockTimer;
class OnboardingPairingStep;
class PairingAccount;

/// The first-run flow behind the onboarding window: the five steps and the moves between
/// them, the animation clock the backdrops follow, the pointer, the Accessibility grant and
/// its re-checks, the pairing request on the way to the pairing step and the local session
/// scan. The window's view only draws what this holds. Main thread only.
class OnboardingFlow : public QObject {
    Q_OBJECT
    // Frame and header
    Q_PROPERTY(int step READ step NOTIFY stepChanged)
    Q_PROPERTY(QString stepTitle READ stepTitle NOTIFY stepChanged)
    Q_PROPERTY(QString counterText READ counterText NOTIFY stepChanged)
    Q_PROPERTY(int progressIndex READ progressIndex NOTIFY stepChanged)
    Q_PROPERTY(int progressCount READ progressCount CONSTANT)
    Q_PROPERTY(int stepAnimationMs READ stepAnimationMs NOTIFY stepChanged)
    // Motion
    Q_PROPERTY(double time READ time NOTIFY timeChanged)
    Q_PROPERTY(QPointF mouse READ mouse NOTIFY mouseChanged)
    Q_PROPERTY(bool showConstellation READ showConstellation NOTIFY motionChanged)
    Q_PROPERTY(bool pulseOn READ pulseOn NOTIFY motionChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY motionChanged)
    // Accessibility step
    Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY accessibilityChanged)
    // Pairing step
    Q_PROPERTY(QObject* pairing READ pairingObject CONSTANT)
    // Scan step
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY scanChanged)
    Q_PROPERTY(QVariantList agentCards READ agentCards NOTIFY scanChanged)
    Q_PROPERTY(QString summaryText READ summaryText NOTIFY scanChanged)

public:
    enum class Step { hero, permissions, pairing, features, scan };
    /// The backdrop drifts slowly: a dozen frames a second keep it smooth while the window idles
    /// within a small share of a core.
    static constexpr std::chrono::milliseconds clockTick{1000 / 12};
    static constexpr std::chrono::milliseconds accessibilityPoll{1000};
    static constexpr int requestRechecks = 30;
    static constexpr double reducedMotionTime = 5.0;

    /// What the flow asks of its window's controller.
    struct Callbacks {
        std::function<void()> onStart;
        std::function<void()> onOpenAccessibilitySettings;
        std::function<void()> onAccessibilityGranted;
        /// The window's own way out, for desktops where the tray may be missing.
        std::function<void()> onQuit;
    };
    struct Services {
        PairingAccount& account;
        std::shared_ptr<AccessibilityTrust> trust;
        std::shared_ptr<Clock> clock;
        /// Runs on a pool thread.
        std::function<OnboardingScanSummary(const QDateTime& now)> scan;
        bool reduceMotion = false;
        /// Whether the system has an Accessibility permission to ask for; Linux has none, and
        /// its flow leaves that step out.
        bool asksForAccessibility = false;
    };

    OnboardingFlow(Services services, Callbacks callbacks, OnboardingPairingStep* pairing, QObject* parent = nullptr);
    ~OnboardingFlow() override;

    [[nodiscard]] static QString headerTitle(Step step);

    [[nodiscard]] int step() const { return int(m_step); }
    [[nodiscard]] Step currentStep() const { return m_step; }
    [[nodiscard]] QString stepTitle() const { return headerTitle(m_step); }
    /// "n / N" over the steps this system walks through.
    [[nodiscard]] QString counterText() const;
    /// The current step's place among the steps walked through, and their number: the
    /// Accessibility step is left out where the system has no such permission.
    [[nodiscard]] int progressIndex() const;
    [[nodiscard]] int progressCount() const { return int(m_steps.size()); }
    [[nodiscard]] int stepAnimationMs() const { return m_stepAnimationMs; }
    [[nodiscard]] double time() const { return m_time; }
    [[nodiscard]] QPointF mouse() const { return m_mouse; }
    [[nodiscard]] bool showConstellation() const { return m_showConstellation; }
    [[nodiscard]] bool pulseOn() const { return m_pulseOn; }
    [[nodiscard]] bool reduceMotion() const { return m_reduceMotion; }
    [[nodiscard]] bool accessibilityGranted() const { return m_accessibilityGranted; }
    [[nodiscard]] OnboardingPairingStep& pairing() const { return *m_pairing; }
    [[nodiscard]] QObject* pairingObject() const;
    [[nodiscard]] bool isScanning() const { return m_isScanning; }
    [[nodiscard]] const OnboardingScanSummary& scanSummary() const { return m_scanSummary; }
    /// Claude Code, Codex and Gemini: name, value, footer and accent of each card.
    [[nodiscard]] QVariantList agentCards() const;
    [[nodiscard]] QString summaryText() const;

    // The window's life.
    /// First showing at `size`: pointer at the centre, the pulses and characters switched on, timers started.
    Q_INVOKABLE void appear(double width, double height);
    /// The window went away: no more ticks.
    void disappear();
    Q_INVOKABLE void pointerMoved(double x, double y);
    /// The pointer left a view of `size`: the stars' repulsion point goes to its centre.
    Q_INVOKABLE void pointerLeft(double width, double height);
    void applicationDidBecomeActive();

    // The steps' buttons.
    Q_INVOKABLE void heroStartAction();
    Q_INVOKABLE void back();
    Q_INVOKABLE void requestAccessibilityFromOnboarding();
    Q_INVOKABLE void continueToPairing();
    Q_INVOKABLE void continueToFeatures();
    Q_INVOKABLE void continueToScan();
    Q_INVOKABLE void startLocalSessionScan();
    Q_INVOKABLE void start();
    Q_INVOKABLE void quit();

    /// One tick of the animation clock; one of the Accessibility re-checks.
    void advanceAnimationClock();
    void recheckAccessibility();

signals:
    void stepChanged();
    void timeChanged();
    void mouseChanged();
    void motionChanged();
    void accessibilityChanged();
    void scanChanged();

private:
    void setStep(Step step, int animationMs);
    void enterPairing(int animationMs);
    void setAccessibilityGranted(bool granted);
    void publishScan(const OnboardingScanSummary& summary);

    Services m_services;
    Callbacks m_callbacks;
    OnboardingPairingStep* m_pairing;
    std::vector<Step> m_steps;
    Step m_step = Step::hero;
    int m_stepAnimationMs = 0;
    double m_time = 0;
    QPointF m_mouse;
    bool m_showConstellation = false;
    bool m_pulseOn = false;
    const bool m_reduceMotion;
    bool m_appeared = false;
    bool m_accessibilityGranted = false;
    bool m_handledAccessibilityReturn = false;
    bool m_isScanning = false;
    OnboardingScanSummary m_scanSummary;
    std::unique_ptr<ClockTimer> m_clockTimer;
    std::unique_ptr<ClockTimer> m_pollTimer;
    std::vector<std::unique_ptr<ClockTimer>> m_rechecks;
};
