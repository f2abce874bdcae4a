#include "terminal/AttachmentDownloader.h"

#include "support/HttpStandIn.h"
#include "support/TempHome.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <utime.h>

using HttpAnswer = HttpStandIn::Answer;
using DownloadResult = AttachmentDownloader::Result;

namespace {

// 108 bytes in total, well below the 1000 allowed by the policy.
const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(100, 'p');

HttpAnswer image(const QByteArray& body, const QByteArray& type)
{
    return {200, body, {{"Content-Type", type}}};
}

class AttachmentDownloaderTest : public TempHomeTest {
protected:
    AttachmentDownloader::Policy policy() const
    {
        AttachmentDownloader::Policy rules{QStringLiteral("127.0.0.1")};
        rules.folder = folder;
        rules.maxBytes = 1000;
        return rules;
    }
    QString url(const char* path) const { return server.baseUrl() + QLatin1String(path); }
    QList<DownloadResult> download(const QStringList& urls) const
    {
        // The temporary downloader lives until the end of this full expression, so it outlives the
        // coroutine that waitFor runs to completion.
        return QCoro::waitFor(AttachmentDownloader(policy()).downloadAttachments(urls));
    }
    // Maps a success to a fixed text, so a download that was wrongly accepted shows up in a
    // comparison of failure texts.
    static QString failureOf(const DownloadResult& result) { return result.path ? QStringLiteral("(saved)") : result.failure; }

    HttpStandIn server;
    // The fixture only names the folder and does not create it; the first test depends on the
    // downloader making it with the right mode.
    QString folder = tempHome.path(QStringLiteral("attachments"));
};

TEST_F(AttachmentDownloaderTest, SavesImagesPrivatelyWithTheExtensionOfTheirType)
{
    // The address says gif and the header says png with a parameter: the header decides, and the
    // parameter is ignored.
    server.answer("GET", "/a.gif", {image(png, "image/png; charset=binary")});
    // The body is not a real JPEG, so this passes only as long as the declared type, not the
    // content, is what counts.
    server.answer("GET", "/b", {image("jpeg", "image/jpeg")});
    const auto results = download({url("/a.gif"), url("/b")});

    ASSERT_EQ(results.size(), 2);
    ASSERT_TRUE(results[0].path && results[1].path);
    EXPECT_TRUE(results[0].path->endsWith(QLatin1String(".png")));
    EXPECT_TRUE(results[1].path->endsWith(QLatin1String(".jpg")));
    QFile saved(*results[0].path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), png);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: the folder and the file are
    // open to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(*results[0].path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AttachmentDownloaderTest, RefusesWhatIsNotASmallImageFromTheStorageHost)
{
    server.answer("GET", "/big", {image(QByteArray(5000, 'x'), "image/png")});
    server.answer("GET", "/svg", {image("<svg/>", "image/svg+xml")});
    // Both names usually mean this machine, but hosts are compared as written, so localhost is
    // another host than 127.0.0.1.
    server.answer("GET", "/away", {HttpAnswer{302, {}, {{"Location", "http://localhost:1/elsewhere.png"}}}});
    // A success status other than 200 is refused as well, even with an image type.
    server.answer("GET", "/empty", {HttpAnswer{204, {}, {{"Content-Type", "image/png"}}}});
    // Results come back in the order of the addresses, which the list of expected failures below
    // relies on. No answer is set up for /missing, so the server replies 404. The ftp address
    // names the allowed host and is still refused, because the scheme counts too.
    const auto results = download({url("/big"), url("/svg"), url("/away"), url("/missing"), url("/empty"), QString(),
                                   QStringLiteral("https://evil.example/x.png"), QStringLiteral("ftp://127.0.0.1/x.png")});

    const QStringList failures = [&] {
        QStringList texts;
        for (const DownloadResult& result : results)
            texts << failureOf(result);
        return texts;
    }();
    EXPECT_EQ(failures, (QStringList{QStringLiteral("attachment larger than 1000 bytes"), QStringLiteral("not an image: image/svg+xml"),
                                     QStringLiteral("redirect to another host refused"), QStringLiteral("HTTP 404"),
                                     QStringLiteral("HTTP 204"), QStringLiteral("invalid URL"),
                                     QStringLiteral("attachment host not allowed"), QStringLiteral("attachment host not allowed")}));
    // A refused download must not leave a partial file behind.
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(server.requestsTo("/elsewhere.png").isEmpty());
}

TEST_F(AttachmentDownloaderTest, OldFilesGoAndASharedFolderIsNeverUsed)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString old = folder + QStringLiteral("/img-OLD.png");
    const QString recent = folder + QStringLiteral("/img-NEW.png");
    for (const QString& path : {old, recent}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const time_t now = ::time(nullptr);
    // A day has 86400 seconds, so this file is one second past the limit.
    const utimbuf dayAndASecond{now - 86401, now - 86401};
    ::utime(QFile::encodeName(old).constData(), &dayAndASecond);
    // 100 seconds short of a day, which leaves room for a slow test run before the file would
    // count as old.
    const utimbuf justUnderADay{now - 86300, now - 86300};
    ::utime(QFile::encodeName(recent).constData(), &justUnderADay);
    ::chmod(QFile::encodeName(folder).constData(), 0700);

    // The cleanup runs even when there is nothing to download.
    EXPECT_TRUE(download({}).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(recent));

    ::chmod(QFile::encodeName(folder).constData(), 0755);
    server.answer("GET", "/a.png", {image(png, "image/png")});
    // Mode 0755 lets other users read the folder, so the download fails although the server would
    // deliver a valid image.
    EXPECT_EQ(failureOf(download({url("/a.png")}).value(0)), QStringLiteral("attachment folder unusable"));
}

TEST_F(AttachmentDownloaderTest, PromptNamesTheSavedFilesInPlaceOfItsMarkers)
{
    server.answer("GET", "/1.png", {image(png, "image/png")});
    server.answer("GET", "/2.png", {image(png, "image/png")});
    // The markers are matched without regard to case, and their numbers count the addresses from
    // 1.
    const QString prompt = QCoro::waitFor(resolvePromptAttachments(QStringLiteral("compare [IMAGE 1] with [image 2]"),
                                                                   {url("/1.png"), url("/2.png")}, policy()));
    // Each marker contains a space, so the prompt had six words before; four remain once each
    // marker has become a single path. This needs a temporary path without spaces.
    const QStringList words = prompt.split(u' ');
    ASSERT_EQ(words.size(), 4);
    EXPECT_TRUE(words[1].startsWith(folder) && words[3].startsWith(folder) && words[1] != words[3]);

    // Without a marker the outcome is appended to the prompt. A prompt of nothing but white space
    // is dropped, so the failure note stands alone.
    const QString appended = QCoro::waitFor(resolvePromptAttachments(QStringLiteral(" \t"), {url("/missing")}, policy()));
    EXPECT_EQ(appended, QStringLiteral("[image 1 failed: HTTP 404]"));
    EXPECT_EQ(QCoro::waitFor(resolvePromptAttachments(QStringLiteral("plain"), {}, policy())), QStringLiteral("plain"));
}

}  // namespace
