#pragma once

#include "transcripts/RateLimits.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>

class ClaudePlanCache;
class DisplayState;
class SessionStore;
class UsageDataProvider;
struct AgentUsage;

/// The island's usage displays: one item per subscription agent (Claude, and Codex when it is
/// in use) for the bar and the list header, and the panel's sections with their five-hour and
/// seven-day windows. The local rate-limit caches win over the usage snapshot for Claude.
/// Everything that touches the disk is read off the main thread. Main thread only.
class IslandUsagePresenter : public QObject {
    Q_OBJECT
    /// Each: "agent", "logo", "pctText", "tone", "reset".
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)
    /// Each: "name", "logo", "plan" (absent without one), "windows" (each: "label", "pctText",
    /// "tone", "fill", "reset").
    Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)

public:
    /// What the disk says, read in one go in the background.
    struct DiskFacts {
        std::optional<ConversationReader::RateLimitInfo> rateLimits;
        bool codexAuthFileExists = false;
        /// The Codex plan label the auth file gives ("connected" when it says nothing usable).
        QString codexAuthLabel;
    };
    using ReadDiskFacts = std::function<DiskFacts()>;

    /// `read` blocks, and runs on a pool thread; the app gives readDiskFacts.
    IslandUsagePresenter(const SessionStore& store, const DisplayState& display, UsageDataProvider& usage,
                         ClaudePlanCache& plans, ReadDiskFacts read, QObject* parent = nullptr);

    [[nodiscard]] QVariantList items() const;
    [[nodiscard]] QVariantList sections() const;

    /// Rereads the disk facts in the background; the last answer wins.
    void reload();

    [[nodiscard]] static DiskFacts readDiskFacts();
    /// The plan label of a Codex auth file's contents.
    [[nodiscard]] static QString codexAuthLabel(const std::optional<QByteArray>& authFile);
    /// "now", "59m", "1h30m": the short reset text of the usage items.
    [[nodiscard]] static QString resetShortText(int seconds);
    /// "1d1h", "1h30m", "0m": the panel's reset label.
    [[nodiscard]] static QString resetLabelText(int seconds);
    /// An item's colour: "dim" below 1 %, then green, yellow and red.
    [[nodiscard]] static QString itemTone(int percent);

signals:
    void changed();

private:
    struct Window {
        int pct = 0;
        int resetIn = 0;
    };
    [[nodiscard]] const AgentUsage* snapshot(const QString& agent) const;
    [[nodiscard]] Window claudeWindow(bool weekly) const;
    [[nodiscard]] Window codexWindow(bool weekly) const;
    [[nodiscard]] bool isCodexPresent() const;
    [[nodiscard]] std::optional<QString> claudePlan() const;
    [[nodiscard]] QString codexPlan() const;

    const SessionStore& m_store;
    UsageDataProvider& m_usage;
    ClaudePlanCache& m_plans;
    ReadDiskFacts m_read;
    DiskFacts m_facts;
};
