/*
 * Checks the autostart entry that starts the app at login: how its Exec line is quoted, and how
 * registering, unregistering and the user's own switches change what isEnabled() says. The quoting
 * cases call the static execValue() and touch no file, while the others work on .config/autostart
 * inside a temporary home.
 */
#include "platform/LoginItem.h"
#include "support/TempHome.h"

#include <QFile>

namespace {

using LoginItemTest = TempHomeTest;

TEST(LoginItemExecTest, ArgumentsAreQuotedByTheDesktopEntryRules)
{
    struct Case {
        QString argument;
        QString exec;
    };
    // Two layers of escaping add up. A double quote becomes \" inside the quoted argument, and the
    // file's string rules then double the backslash, giving \\". A single backslash thus ends as
    // four. A percent sign is doubled without needing quotes, and a tab is written as \t.
    const Case cases[] = {
        {"/usr/bin/vestibrook", "/usr/bin/vestibrook"},
        {"/opt/My Apps/vestibrook", "\"/opt/My Apps/vestibrook\""},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/$HOME/`x`", "\"/opt/\\\\$HOME/\\\\`x\\\\`\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/100%/app", "/opt/100%%/app"},
        {"/opt/it's;(here)", "\"/opt/it's;(here)\""},
        {"/opt/~user/app", "\"/opt/~user/app\""},
        {"/opt/tab\there", "\"/opt/tab\\there\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument.toStdString());
        EXPECT_EQ(XdgAutostartItem::execValue({c.argument}), c.exec);
    }
    // Arguments are quoted one by one and joined by a space, so the one holding a space stays a
    // single argument.
    EXPECT_EQ(XdgAutostartItem::execValue({QStringLiteral("/bin/app"), QStringLiteral("--flag x")}),
              QStringLiteral("/bin/app \"--flag x\""));
}

TEST_F(LoginItemTest, RegisteringWritesAnAutostartEntryAndUnregisteringRemovesIt)
{
    XdgAutostartItem item(QStringLiteral("/opt/My Apps/vestibrook"));
    QString error;
    EXPECT_FALSE(item.isEnabled());
    ASSERT_TRUE(item.registerItem(error)) << error.toStdString();
    EXPECT_TRUE(item.isEnabled());
    const QString entry = QString::fromUtf8(tempHome.read(QStringLiteral(".config/autostart/vestibrook.desktop")));
    EXPECT_TRUE(entry.startsWith(QStringLiteral("[Desktop Entry]\n")));
    // The line feeds on both sides make sure that Exec is a whole line of its own.
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=\"/opt/My Apps/vestibrook\"\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nType=Application\n")));

    ASSERT_TRUE(item.unregisterItem(error));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(item.unregisterItem(error));  // nothing left to remove is fine
}

TEST_F(LoginItemTest, AnEntryTheUserSwitchedOffIsNotEnabled)
{
    for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        SCOPED_TRACE(line);
        tempHome.write(QStringLiteral(".config/autostart/vestibrook.desktop"),
                       QByteArray("[Desktop Entry]\nType=Application\nExec=/bin/app\n") + line + "\n");
        // The entry exists in both cases, so the mere presence of the file must not count as
        // enabled.
        EXPECT_FALSE(XdgAutostartItem().isEnabled());
    }
}

TEST_F(LoginItemTest, FailureIsReportedWithItsReason)
{
    // A file where the autostart folder should be makes the folder impossible to create.
    tempHome.write(QStringLiteral(".config/autostart"), "not a folder");
    XdgAutostartItem item(QStringLiteral("/bin/app"));
    QString error;
    EXPECT_FALSE(item.registerItem(error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(item.isEnabled());
}

}  // namespace
