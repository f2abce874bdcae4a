#pragma once

#include "ui/KeyedListModel.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

class IslandFeed;
class PermissionDecisions;
class QuestionAnswering;
struct PermissionInfo;

namespace ConversationReader {
struct ConversationInfo;
}

/// What the island shows around its session lists: the display mode, the minimal bar's counts,
/// mood and texts, the permission and question cards and their answers. The lists have their
/// own presenters. The island's QML only binds to it. Main thread only.
class IslandPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString displayMode READ displayMode NOTIFY changed)
    Q_PROPERTY(QString mood READ mood NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString statusTone READ statusTone NOTIFY changed)
    Q_PROPERTY(QString sessionsText READ sessionsText NOTIFY changed)
    Q_PROPERTY(bool needsAttention READ needsAttention NOTIFY changed)
    Q_PROPERTY(QString character READ character NOTIFY changed)
    Q_PROPERTY(KeyedListModel* permissionCards READ permissionCards CONSTANT)

public:
    IslandPresenter(IslandFeed& feed, PermissionDecisions& decisions, QuestionAnswering& answering,
                    QObject* parent = nullptr);

    [[nodiscard]] QString displayMode() const;
    /// "permission", "compacting", "working" or "ready".
    [[nodiscard]] QString mood() const;
    [[nodiscard]] QString statusText() const;
    /// "alert", "idle" or "running".
    [[nodiscard]] QString statusTone() const;
    [[nodiscard]] QString sessionsText() const;
    /// A permission or a question waits: the bar's border pulses.
    [[nodiscard]] bool needsAttention() const;
    /// The mascot as the character image provider names it: "<style>/<mood>".
    [[nodiscard]] QString character() const;
    /// The minimal bar's cards, one per pending permission, keyed by the request's identity.
    [[nodiscard]] KeyedListModel* permissionCards() const { return m_permissionCards; }
    /// Opens the settings window; set by the window's owner.
    std::function<void()> onOpenSettings;

    enum class CardKind { question = 1, permission = 2 };
    Q_DECLARE_FLAGS(CardKinds, CardKind)
    /// The session's cards of those kinds, as the views draw them: its questions in arrival
    /// order; one card per distinct pending request, or, while it waits on a permission the
    /// pending set does not hold, one built from its own record ("permission requested..."
    /// when the record names no tool).
    [[nodiscard]] QList<QVariantMap> sessionCards(const ConversationReader::ConversationInfo& conversation,
                                                  CardKinds kinds) const;

    [[nodiscard]] int activeCount() const;
    [[nodiscard]] int totalCount() const;

    // Question answers, one line each.
    [[nodiscard]] static QString selectAnswer(const QString& key);
    [[nodiscard]] static QString selectManyAnswer(QStringList keys);
    [[nodiscard]] static QString textAnswer(const QString& text);

    // The view's actions.
    Q_INVOKABLE void showMinimal();
    Q_INVOKABLE void showCompact();
    Q_INVOKABLE void showExpanded();
    Q_INVOKABLE void collapse();
    Q_INVOKABLE void close();
    Q_INVOKABLE void openSettings();
    /// The option `optionKey` of the card `cardId`; ignored while that card's decision is on its way.
    Q_INVOKABLE void decide(const QString& cardId, const QString& optionKey);
    Q_INVOKABLE void selectOption(const QString& questionId, const QString& key);
    Q_INVOKABLE void submitSelection(const QString& questionId, const QStringList& keys);
    Q_INVOKABLE void submitText(const QString& questionId, const QString& text);

signals:
    void changed();
    /// A card's decision or answer went on its way or came back; the session lists' cards show it too.
    void cardsBusyChanged();

private:
    void rebuild();
    void rebuildBusyCards();
    [[nodiscard]] bool hasCompacting() const;
    [[nodiscard]] QList<QVariantMap> sessionPermissionCards(const ConversationReader::ConversationInfo& conversation) const;
    [[nodiscard]] QVariantMap permissionCard(const PermissionInfo& request, bool codexMultiPrompt) const;
    [[nodiscard]] QVariantMap questionCard(const PermissionInfo& question) const;
    /// The pending request behind a permission card, or the request a fallback card was built for.
    [[nodiscard]] std::optional<PermissionInfo> permissionByKey(const QString& key) const;
    [[nodiscard]] const PermissionInfo* questionByKey(const QString& key) const;
    void sendAnswer(const QString& questionId, const QString& answer, bool finishes);

    IslandFeed& m_feed;
    PermissionDecisions& m_decisions;
    QuestionAnswering& m_answering;
    KeyedListModel* m_permissionCards;
    /// Card key to the option whose decision is on its way.
    QHash<QString, QString> m_submittingDecisions;
    QSet<QString> m_submittingQuestions;
    /// Questions whose last answer never reached the terminal; the card says so until the next try.
    QSet<QString> m_undeliveredQuestions;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(IslandPresenter::CardKinds)
