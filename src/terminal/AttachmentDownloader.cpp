/*
 * Fetches a batch of images over HTTP, stores each in a private per-user folder and rewrites a
 * prompt so that it names the saved files. resolvePromptAttachments starts the batch: the folder
 * is prepared, expired files are purged, then each URL is checked, requested and streamed by a
 * Transfer into a FreshFile. Transfer records why a download failed and reports it from finish(),
 * which must run after the reply has ended. A FreshFile removes its file on destruction unless
 * finish() has kept it, so a download that breaks off leaves no partial image.
 */
#include "terminal/AttachmentDownloader.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <QCoroNetworkReply>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Result = AttachmentDownloader::Result;

Result failed(const QString& reason)
{
    return {std::nullopt, reason};
}

/// One file being written: created fresh (never through a link), removed unless kept.
class FreshFile {
public:
    explicit FreshFile(const QString& path) : m_path(path)
    {
        // O_EXCL together with O_CREAT makes the open fail when the name already exists, even as a
        // symlink. Mode 0600 keeps the image to its owner, and O_CLOEXEC keeps the descriptor out
        // of programs this process starts.
        m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    ~FreshFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_kept)
            ::unlink(QFile::encodeName(m_path).constData());
    }
    // A copy would close the same descriptor and unlink the same path a second time.
    Q_DISABLE_COPY_MOVE(FreshFile)

    [[nodiscard]] bool isOpen() const { return m_fd >= 0; }
    [[nodiscard]] bool write(const QByteArray& bytes) { return AtomicFile::writeAll(m_fd, bytes); }
    void keep() { m_kept = true; }

private:
    QString m_path;
    int m_fd = -1;
    bool m_kept = false;
};

/// Streams one reply into a fresh file, checking status, type and size as the bytes come.
class Transfer {
public:
    Transfer(QNetworkReply* reply, const AttachmentDownloader::Policy& policy) : m_reply(reply), m_policy(policy) {}

    void onReadyRead()
    {
        // After a failure, late bytes are drained and dropped so that nothing more reaches the
        // file.
        if (!m_failure.isEmpty()) {
            m_reply->readAll();
            return;
        }
        // The first bytes trigger the status and type checks, so a refused response never creates
        // a file.
        if (!m_file && !open())
            return m_reply->abort();
        // Each call drains the reply, so bytesAvailable() counts every byte once, and the cap is
        // tested before the bytes are written. With the default cap, a total of 26214400 bytes
        // passes and one more fails.
        m_received += m_reply->bytesAvailable();
        if (m_received > m_policy.maxBytes) {
            m_failure = QStringLiteral("attachment larger than %1 bytes").arg(m_policy.maxBytes);
            return m_reply->abort();
        }
        if (!m_file->write(m_reply->readAll())) {
            m_failure = QStringLiteral("could not write the attachment");
            m_reply->abort();
        }
    }

    void refuse(const QString& reason)
    {
        // Stored before the abort, so that finish() reports this reason and not the reply's own
        // cancellation error.
        m_failure = reason;
        m_reply->abort();
    }

    Result finish()
    {
        // No file and no failure means that no body bytes arrived, so open() has not run yet.
        if (m_failure.isEmpty() && !m_file) {
            // An empty body still has its status and type checked.
            if (!m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
                return failed(m_reply->error() != QNetworkReply::NoError ? m_reply->errorString() : QStringLiteral("no HTTP response"));
            open();
        }
        if (!m_failure.isEmpty())
            return failed(m_failure);
        // The connection can break after some bytes were saved. Returning before keep() lets the
        // partial file be removed.
        if (m_reply->error() != QNetworkReply::NoError)
            return failed(m_reply->errorString());
        // m_file is set and open here, because open() records a failure in every other case.
        m_file->keep();
        return {m_path, {}};
    }

private:
    bool open()
    {
        // A missing status attribute converts to 0, which is why 0 is reported as no response.
        // Other success codes are refused too: 206 gives "HTTP 206".
        const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 200) {
            m_failure = status == 0 ? QStringLiteral("no HTTP response") : QStringLiteral("HTTP %1").arg(status);
            return false;
        }
        const QString type = m_reply->header(QNetworkRequest::ContentTypeHeader).toString();
        // The extension comes from the declared type and the name from a UUID, so nothing in the
        // URL shapes the local path.
        const auto extension = AttachmentDownloader::imageExtension(type);
        if (!extension) {
            m_failure = QStringLiteral("not an image: ") + (type.isEmpty() ? QStringLiteral("no content type") : type);
            return false;
        }
        // The first eight hex digits of the UUID are used, giving names such as
        // "img-3F2504E0.png".
        const QString name = QStringLiteral("img-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8)
                           + u'.' + *extension;
        m_path = QDir(m_policy.folder).filePath(name);
        m_file = std::make_unique<FreshFile>(m_path);
        if (!m_file->isOpen()) {
            m_failure = QStringLiteral("could not create the attachment file");
            return false;
        }
        return true;
    }

    QNetworkReply* m_reply;
    // A reference to the downloader's own policy, so the downloader must outlive the transfer.
    const AttachmentDownloader::Policy& m_policy;
    // Null until the status and type have been accepted.
    std::unique_ptr<FreshFile> m_file;
    QString m_path;
    // Empty means no failure so far, so every recorded reason must have text.
    QString m_failure;
    qint64 m_received = 0;
};

}  // namespace

AttachmentDownloader::AttachmentDownloader(Policy policy) : m_policy(std::move(policy)) {}

QString AttachmentDownloader::defaultFolder()
{
    // Without a runtime folder the result is empty, which ensureFolder() turns down.
    const auto runtime = Paths::runtimeDir();
    return runtime ? QDir(*runtime).filePath(QStringLiteral("vestibrook-attachments")) : QString();
}

std::optional<QString> AttachmentDownloader::imageExtension(const QString& contentType)
{
    static const QHash<QString, QString> extensions{
        {QStringLiteral("image/png"), QStringLiteral("png")},   {QStringLiteral("image/jpeg"), QStringLiteral("jpg")},
        {QStringLiteral("image/jpg"), QStringLiteral("jpg")},   {QStringLiteral("image/gif"), QStringLiteral("gif")},
        {QStringLiteral("image/webp"), QStringLiteral("webp")}, {QStringLiteral("image/heic"), QStringLiteral("heic")},
    };
    // Parameters and letter case are dropped: "Image/PNG; charset=binary" is looked up as
    // "image/png".
    const QString type = contentType.section(u';', 0, 0).trimmed().toLower();
    const auto it = extensions.constFind(type);
    return it == extensions.cend() ? std::nullopt : std::optional(*it);
}

bool AttachmentDownloader::isAllowedSource(const QUrl& url) const
{
    // The whole host name must match, so a subdomain of the storage host is refused. The
    // empty-host test stops a URL without a host from matching an unset storageHost.
    if (!url.isValid() || url.host().isEmpty() || url.host().compare(m_policy.storageHost, Qt::CaseInsensitive) != 0)
        return false;
    if (url.scheme() == u"https")
        return true;
    // The host already equals storageHost here, so plain http works only when the policy itself
    // names a loopback host.
    return url.scheme() == u"http" && (url.host() == u"localhost" || QHostAddress(url.host()).isLoopback());
}

bool AttachmentDownloader::ensureFolder() const
{
    if (m_policy.folder.isEmpty())
        return false;
    // The result of mkdir is ignored because the folder usually exists already; the lstat check
    // decides. Only the last path component is created, so a missing parent makes that check fail.
    const QByteArray folder = QFile::encodeName(m_policy.folder);
    ::mkdir(folder.constData(), 0700);
    // lstat examines the entry itself, so a symlink to a suitable folder is still refused. Mode
    // 0750 & 077 leaves 050 and fails, while 0700 leaves 0.
    struct stat st {};
    // Only a real folder of this user that no one else can read or write holds the images.
    return ::lstat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & 077) == 0;
}

// Call only after ensureFolder() has succeeded: QDir takes an empty path as the current directory,
// whose old files would then be deleted.
void AttachmentDownloader::purgeExpiredAttachments() const
{
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-m_policy.retentionSeconds);
    const QDir folder(m_policy.folder);
    // Files are chosen by age alone, whatever their name; subfolders are left alone.
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (entry.lastModified().isValid() && entry.lastModified() < cutoff)
            QFile::remove(entry.filePath());
    }
}

QCoro::Task<QList<AttachmentDownloader::Result>> AttachmentDownloader::downloadAttachments(QStringList urls) const
{
    QList<Result> results;
    if (!ensureFolder()) {
        Log::console(lcTerminal, "Vestibrook", QStringLiteral("attachment folder unusable: ") + m_policy.folder);
        // One failure per URL keeps the results aligned with the URLs, which
        // resolvePromptAttachments numbers by position.
        for (qsizetype i = 0; i < urls.size(); ++i)
            results << failed(QStringLiteral("attachment folder unusable"));
        co_return results;
    }
    purgeExpiredAttachments();
    for (const QString& url : urls) {
        auto download = downloadAttachment(url);
        results << co_await std::move(download);
    }
    co_return results;
}

QCoro::Task<AttachmentDownloader::Result> AttachmentDownloader::downloadAttachment(QString text) const
{
    // Strict parsing rejects a malformed URL instead of repairing it.
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid())
        co_return failed(QStringLiteral("invalid URL"));
    if (!isAllowedSource(url))
        co_return failed(QStringLiteral("attachment host not allowed"));
    // Checked again because this method can also be called without downloadAttachments().
    if (!ensureFolder())
        co_return failed(QStringLiteral("attachment folder unusable"));
    // Locals are destroyed in reverse order, so the reply goes before its manager. The other way
    // round, the manager would delete the reply as its child and the unique_ptr would delete it
    // again.
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    // Each redirect waits for redirectAllowed(), so the handler below can hold its target to the
    // same rules as the first URL.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setTransferTimeout(m_policy.transferTimeoutMs);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    Transfer transfer(reply.get(), m_policy);
    QNetworkReply* raw = reply.get();
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [&transfer] { transfer.onReadyRead(); });
    QObject::connect(raw, &QNetworkReply::redirected, raw, [this, raw, &transfer](const QUrl& target) {
        if (isAllowedSource(target))
            emit raw->redirectAllowed();
        else
            transfer.refuse(QStringLiteral("redirect to another host refused"));
    });
    if (!raw->isFinished()) {
        // This limit covers the whole transfer, 30000 + 1000 = 31000 ms by default, so a slow but
        // steady download is cut off too. The request's own timeout only watches for stalls.
        auto waiting = qCoro(raw).waitForFinished(std::chrono::milliseconds(m_policy.transferTimeoutMs + 1000));
        if (const bool finished = co_await std::move(waiting); !finished)
            transfer.refuse(QStringLiteral("attachment download timed out"));
    }
    co_return transfer.finish();
}

QCoro::Task<QString> resolvePromptAttachments(QString prompt, QStringList attachmentUrls, AttachmentDownloader::Policy policy)
{
    if (attachmentUrls.isEmpty())
        co_return prompt;
    // Lives in this coroutine's frame, because the download tasks use it until they have been
    // awaited.
    const AttachmentDownloader downloader(std::move(policy));
    auto downloads = downloader.downloadAttachments(attachmentUrls);
    const QList<AttachmentDownloader::Result> results = co_await std::move(downloads);
    QStringList leftovers;
    for (qsizetype i = 0; i < results.size(); ++i) {
        const QString number = QString::number(i + 1);
        // The first result yields either its path or, for example, "[image 1 failed: HTTP 404]".
        const QString replacement =
            results[i].path.value_or(QStringLiteral("[image ") + number + QStringLiteral(" failed: ") + results[i].failure + u']');
        const QString before = prompt;
        // The closing bracket keeps "[image 1]" from matching inside "[image 12]". The replacement
        // differs from the placeholder, so an unchanged prompt means it was not mentioned.
        prompt.replace(QStringLiteral("[image ") + number + u']', replacement, Qt::CaseInsensitive);
        if (prompt == before)
            leftovers << replacement;
    }
    if (leftovers.isEmpty())
        co_return prompt;
    const QString joined = leftovers.join(u' ');
    // An empty prompt counts as blank as well, and the result then has no leading space.
    const bool blank = std::all_of(prompt.cbegin(), prompt.cend(), [](QChar c) { return c == u' ' || c == u'\t'; });
    co_return blank ? joined : prompt + u' ' + joined;
}
