#pragma once

#include "transcripts/ConversationInfo.h"

#include "ui/KeyedListModel.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class IslandFeed;

/// The content of a project sessions window: the sessions of one project, or every project's
/// sessions older than 48 hours. What the session model knows shows at once; the full list is
/// read from disk off the main thread and replaces it when it arrives. Main thread only.
class ProjectSessionsPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString countText READ countText NOTIFY changed)
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
    Q_PROPERTY(KeyedListModel* rows READ rows CONSTANT)

public:
    using Sessions = QList<ConversationReader::ConversationInfo>;
    /// Reads the window's sessions (any thread): project id, title and the time of the request.
    using Loader = std::function<Sessions(const QString& projectId, const QString& title, const QDateTime& now)>;

    ProjectSessionsPresenter(IslandFeed& feed, QString projectId, QString title, std::shared_ptr<Clock> clock,
                             Loader loader = diskLoader(), QObject* parent = nullptr);

    /// The transcript reader: a project's sessions by name, or all sessions at least 48 hours old.
    [[nodiscard]] static Loader diskLoader();
    /// Sessions whose last activity is at or before `now` minus 48 hours, in their order.
    [[nodiscard]] static Sessions olderThanRecentWindow(const Sessions& sessions, const QDateTime& now);

    [[nodiscard]] QString title() const { return m_title; }
    [[nodiscard]] QString countText() const;
    /// "list", "loading" or "empty".
    [[nodiscard]] QString state() const;
    [[nodiscard]] QString emptyText() const;
    [[nodiscard]] KeyedListModel* rows() const { return m_rows; }
    [[nodiscard]] bool isLoaded() const { return m_loaded.has_value(); }

    /// Starts the read; its answer is dropped when the presenter is gone by then.
    void load();

    std::function<void(const ConversationReader::ConversationInfo&)> onFocusSession;
    Q_INVOKABLE void focusSession(const QString& sessionId);

public slots:
    void rebuild();

signals:
    void changed();

private:
    [[nodiscard]] bool isAllProjects() const;
    [[nodiscard]] Sessions liveSessions() const;
    [[nodiscard]] Sessions displayed() const;

    IslandFeed& m_feed;
    QString m_projectId;
    QString m_title;
    std::shared_ptr<Clock> m_clock;
    Loader m_loader;
    KeyedListModel* m_rows;
    std::optional<Sessions> m_loaded;
    int m_count = 0;
};
