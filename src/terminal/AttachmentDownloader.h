#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

/// Downloads the images attached to a prompt from the phone into a private folder, so that the
/// prompt typed into an agent's terminal can name local files. Only images from the backend's
/// storage host are fetched, each up to a size cap, and each is written to a fresh file that
/// nothing else could have placed there first. Runs on a thread with an event loop.
class AttachmentDownloader {
public:
    struct Result {
        std::optional<QString> path;  ///< the saved file on success
        QString failure{};            ///< a short readable reason otherwise
        bool operator==(const Result&) const = default;
    };

    struct Policy {
        /// Images come only from this host, over https (plain http only to a loopback host).
        QString storageHost;
        /// The private folder the images go to; made 0700 and used only while it is this user's.
        QString folder = defaultFolder();
        qint64 maxBytes = 25 * 1024 * 1024;
        /// Files older than this are removed before each batch.
        qint64 retentionSeconds = 86400;
        int transferTimeoutMs = 30000;
    };

    explicit AttachmentDownloader(Policy policy);

    /// One result per URL, in the order of the URLs; downloads run one after another.
    [[nodiscard]] QCoro::Task<QList<Result>> downloadAttachments(QStringList urls) const;
    [[nodiscard]] QCoro::Task<Result> downloadAttachment(QString url) const;

    /// "vestibrook-attachments" in the private runtime folder.
    [[nodiscard]] static QString defaultFolder();
    /// The file extension for an image type; none for anything but the supported images.
    [[nodiscard]] static std::optional<QString> imageExtension(const QString& contentType);
    /// Whether the policy lets the downloader fetch `url`.
    [[nodiscard]] bool isAllowedSource(const QUrl& url) const;

private:
    [[nodiscard]] bool ensureFolder() const;
    void purgeExpiredAttachments() const;

    Policy m_policy;
};

/// The prompt with its attachments' local paths put in: "[image N]" (any letter case) becomes the
/// N-th file, a failed download "[image N failed: reason]", and images the prompt does not
/// mention are appended after a blank.
[[nodiscard]] QCoro::Task<QString> resolvePromptAttachments(QString prompt, QStringList attachmentUrls,
                                                            AttachmentDownloader::Policy policy);
