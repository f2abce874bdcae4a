#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

class Defaults;
class LoginItem;
class SoundPlayer;

/// The user's settings, kept in the defaults suite "com.vestibrook.settings". The shared
/// instance publishes them for the settings window and writes every change through at once;
/// the static readers need no instance and may be called from any thread.
class SettingsManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool rememberPosition READ rememberPosition WRITE setRememberPosition NOTIFY rememberPositionChanged)
    Q_PROPERTY(int sessionHistoryCount READ sessionHistoryCount WRITE setSessionHistoryCount NOTIFY
                   sessionHistoryCountChanged)
    Q_PROPERTY(double doneNotificationDuration READ doneNotificationDuration WRITE setDoneNotificationDuration NOTIFY
                   doneNotificationDurationChanged)
    Q_PROPERTY(bool soundEnabled READ soundEnabled WRITE setSoundEnabled NOTIFY soundEnabledChanged)
    Q_PROPERTY(int syncTurns READ syncTurns WRITE setSyncTurns NOTIFY syncTurnsChanged)
    Q_PROPERTY(QVariantMap agentEnabled READ agentEnabled WRITE setAgentEnabled NOTIFY agentEnabledChanged)
    Q_PROPERTY(QVariantMap agentSoundEnabled READ agentSoundEnabled WRITE setAgentSoundEnabled NOTIFY
                   agentSoundEnabledChanged)

public:
    static constexpr int minSyncTurns = 1;
    static constexpr int maxSyncTurns = 30;
    static constexpr int defaultSyncTurns = 15;

    /// Reads every setting from `defaults` without writing anything back, then hands the
    /// sound switch to `soundPlayer`.
    SettingsManager(std::shared_ptr<Defaults> defaults, std::shared_ptr<LoginItem> loginItem, SoundPlayer& soundPlayer,
                    QObject* parent = nullptr);

    /// The one instance, built on first use and kept for the life of the process.
    [[nodiscard]] static SettingsManager& shared();

    // Observable settings; every assignment is stored at once.
    [[nodiscard]] bool launchAtLogin() const { return m_launchAtLogin; }
    /// Also registers or unregisters the login item; a failure leaves the switch at the item's real state.
    void setLaunchAtLogin(bool enabled);
    [[nodiscard]] bool rememberPosition() const { return m_rememberPosition; }
    void setRememberPosition(bool remember);
    [[nodiscard]] int sessionHistoryCount() const { return m_sessionHistoryCount; }
    void setSessionHistoryCount(int count);
    [[nodiscard]] double doneNotificationDuration() const { return m_doneNotificationDuration; }
    void setDoneNotificationDuration(double seconds);
    [[nodiscard]] bool soundEnabled() const { return m_soundEnabled; }
    /// Also switches the sound player at once.
    void setSoundEnabled(bool enabled);
    [[nodiscard]] int syncTurns() const { return m_syncTurns; }
    /// Clamped to 1...30, stored, and announced through AppSignals::syncTurnsChanged unless suppressed.
    void setSyncTurns(int turns);
    [[nodiscard]] QVariantMap agentEnabled() const { return m_agentEnabled; }
    void setAgentEnabled(const QVariantMap& enabled);
    [[nodiscard]] QVariantMap agentSoundEnabled() const { return m_agentSoundEnabled; }
    void setAgentSoundEnabled(const QVariantMap& enabled);

    /// Set by the backend link around assigning a value that came from the backend, so it is not sent back.
    [[nodiscard]] bool suppressRemoteSyncTurns() const { return m_suppressRemoteSyncTurns; }
    void setSuppressRemoteSyncTurns(bool suppress) { m_suppressRemoteSyncTurns = suppress; }

    /// "claude", "codex", "gemini", "cursor" and "windsurf", each true.
    [[nodiscard]] static QVariantMap defaultAgentMap();

    // Static readers: straight from the store, usable from any thread.
    /// Whether the agent or editor of that name is watched (absent names are).
    [[nodiscard]] static bool isAgentEnabled(const QString& name);
    /// Whether sound cues may play for that agent.
    [[nodiscard]] static bool isAgentSoundEnabled(const QString& name);
    /// How many recent conversation turns are mirrored to the backend (1 to 30).
    [[nodiscard]] static int storedSyncTurns();
    /// The stored master switch of the sound cues (on when never set).
    [[nodiscard]] static bool storedSoundEnabled();
    /// How many recent sessions the session list keeps; 20 when never set or below 1.
    [[nodiscard]] static int storedSessionHistoryCount();
    /// Seconds a done card stays up; 8 when never set or not above 0.
    [[nodiscard]] static double storedDoneNotificationDuration();

signals:
    void launchAtLoginChanged();
    void rememberPositionChanged();
    void sessionHistoryCountChanged();
    void doneNotificationDurationChanged();
    void soundEnabledChanged();
    void syncTurnsChanged();
    void agentEnabledChanged();
    void agentSoundEnabledChanged();

private:
    void applyLaunchAtLogin(bool enabled);

    std::shared_ptr<Defaults> m_defaults;
    std::shared_ptr<LoginItem> m_loginItem;
    SoundPlayer& m_soundPlayer;
    bool m_launchAtLogin = false;
    bool m_rememberPosition = true;
    int m_sessionHistoryCount = 20;
    double m_doneNotificationDuration = 8.0;
    bool m_soundEnabled = true;
    int m_syncTurns = defaultSyncTurns;
    bool m_suppressRemoteSyncTurns = false;
    QVariantMap m_agentEnabled;
    QVariantMap m_agentSoundEnabled;
};
