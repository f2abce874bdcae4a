#pragma once

#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <optional>

class AccountLink;
class BackendClient;
class RealtimeSubscriptions;
class SettingsManager;
struct RealtimeChange;

/// The settings this computer shares with the phone through the paired account: the pinned and
/// muted projects, the character style and the turn count. A value from the phone is applied
/// without being written back. The pinned and muted projects are kept on this computer too, so
/// they work without an account; flags set before an account existed join it when its rows are
/// first read. Main thread only: the views, the realtime channels and the fetches' answers all
/// arrive there.
class PreferencesSync : public QObject {
    Q_OBJECT

public:
    /// Starts with the stored character style and projects; `settings` takes the turn count.
    PreferencesSync(const AccountLink& account, SettingsManager& settings);

    /// The backend to share through; until given, changes stay on this computer.
    void attach(BackendClient* client, RealtimeSubscriptions* realtime);

    [[nodiscard]] const QString& characterStyle() const { return m_characterStyle; }
    void setCharacterStyle(const QString& style);
    [[nodiscard]] const QSet<QString>& pinnedProjects() const { return m_pinnedProjects; }
    void setPinnedProjects(const QSet<QString>& projects);
    [[nodiscard]] const QSet<QString>& mutedProjects() const { return m_mutedProjects; }
    void setMutedProjects(const QSet<QString>& projects);

    // Pinned and muted projects; the toggles change the sets at once.
    /// Fetches the account's rows and follows their changes.
    void subscribeToProjectPreferences();
    /// Takes the account's rows for the projects they name and writes the account a row for each
    /// project flagged here that it has none of.
    QCoro::Task<> fetchProjectPreferences();
    /// `pin` toggles the pin, else the mute; the other flag of the project goes off.
    QCoro::Task<> toggleProjectFlag(QString projectName, bool pin);

    // The character style and turn count.
    /// Fetches the account's settings and follows their changes.
    void subscribeToUserSettings();
    QCoro::Task<> fetchUserSettings();
    /// Sets the style here at once and writes it for the account.
    QCoro::Task<> syncCharacterStyle(QString style);
    QCoro::Task<> syncSyncTurns(int turns);

    /// Stops following the account's rows.
    void leaveAccountChannels();

signals:
    void characterStyleChanged();
    void pinnedProjectsChanged();
    void mutedProjectsChanged();

private:
    void handleProjectPreferenceChange(const RealtimeChange& change);
    void setProjectSets(const QSet<QString>& pinned, const QSet<QString>& muted);
    /// Writes the project's row for the account; the failure's description when it failed.
    QCoro::Task<std::optional<QString>> writeProjectRow(QString userId, QString projectName, bool pinned, bool muted);
    void handleUserSettingsChange(const QString& userId, const RealtimeChange& change);
    void storeCharacterStyle(const QString& style);
    /// Writes one column of the account's settings row; a failure is logged after `failure`.
    QCoro::Task<> writeUserSetting(QString column, QJsonValue value, QString failure);
    void applyRemoteSyncTurns(qint64 turns);
    [[nodiscard]] QString accountId() const;

    const AccountLink& m_account;
    SettingsManager& m_settings;
    /// Both null until attached: there is a backend only once it is configured.
    BackendClient* m_client = nullptr;
    RealtimeSubscriptions* m_realtime = nullptr;
    QString m_characterStyle;
    QSet<QString> m_pinnedProjects;
    QSet<QString> m_mutedProjects;
    /// The account's rows by their opaque key, which is all their deletion says of them.
    QHash<QString, QString> m_projectByRowKey;
};
