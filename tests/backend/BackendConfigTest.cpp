/*
 * Checks how the backend address, key and pairing page are resolved from environment variables,
 * stored settings and built-in values, and how refusals are worded. The tests all go through
 * `BackendConfig::resolve`, which takes the variables as an argument, so the process environment
 * is not changed to set up a case. The fixture supplies a settings file in a temporary home, and
 * the helpers make keys on the spot so that their expiry is relative to now. A problem comes back
 * as an optional text: `std::nullopt` means usable, and two faults are joined in one text.
 */
#include "backend/BackendConfig.h"
#include "platform/Defaults.h"

#include "support/TempHome.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

QByteArray base64Url(const QByteArray& bytes)
{
    // JWT parts use the URL-safe alphabet without `=` padding, so plain `toBase64()` would not
    // give a well-formed key.
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

/// A key as a project hands it out: a signed JWT naming `role`; the signature is not checked here.
QString key(const QString& role, qint64 expiresIn = 3600)
{
    const QJsonObject header{{"alg", "HS256"}, {"typ", "JWT"}};
    // `exp` counts seconds since the epoch, as JWTs require. A negative `expiresIn` makes a key
    // that has already run out: -60 means a minute ago.
    const QJsonObject claims{{"iss", "supabase"},
                             {"role", role},
                             {"exp", QDateTime::currentSecsSinceEpoch() + expiresIn}};
    return QString::fromLatin1(base64Url(QJsonDocument(header).toJson(QJsonDocument::Compact)) + '.' +
                               base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact)) + ".c2lnbmF0dXJl");
}

class BackendConfigTest : public TempHomeTest {
protected:
    // The base class is constructed first, so `tempHome` is ready when this initializer asks it
    // for a path.
    Defaults settings{tempHome.path(QStringLiteral("settings.json")), Defaults::writePrivately};

    // Gives both variables together. With non-blank values, neither the settings nor the build
    // decides the result, whatever a test stored before.
    BackendConfig::Settings fromEnvironment(const QString& address, const QString& publicKey)
    {
        return BackendConfig::resolve({{"VESTIBROOK_BACKEND_URL", address}, {"VESTIBROOK_BACKEND_KEY", publicKey}}, settings);
    }
};

TEST_F(BackendConfigTest, TheEnvironmentWinsOverTheSettingsWhichWinOverTheBuild)
{
    // Nothing is stored yet and no variable is passed, so this shows the values compiled into the
    // build.
    const auto built = BackendConfig::resolve({}, settings);
    // A build configured with a real address has no placeholder to report, so the check applies
    // only where the placeholder is still in place.
    if (built.baseAddress.contains(QLatin1String("YOUR"))) {
        EXPECT_EQ(built.problem, QStringLiteral("VESTIBROOK_BACKEND_URL is not set. VESTIBROOK_BACKEND_KEY is not set."));
    }

    settings.set(BackendConfig::addressSetting, QStringLiteral("https://settings.example.co"));
    const QString settingsKey = key("anon");
    settings.set(BackendConfig::keySetting, settingsKey);
    // The address variable is blank and the key variable is absent; both must fall through to the
    // settings.
    auto resolved = BackendConfig::resolve({{"VESTIBROOK_BACKEND_URL", " "}}, settings);
    EXPECT_EQ(resolved.baseAddress, QStringLiteral("https://settings.example.co")) << "a blank variable counts as unset";
    EXPECT_EQ(resolved.publicKey, settingsKey);
    EXPECT_EQ(resolved.problem, std::nullopt);

    // The longer lifetime keeps this key different from `settingsKey`. Two anon keys with the
    // default lifetime made in the same second would be identical, and the check could not tell
    // which source won.
    const QString envKey = key("anon", 7200);
    resolved = fromEnvironment(QStringLiteral("https://env.example.co//"), envKey);
    EXPECT_EQ(resolved.baseAddress, QStringLiteral("https://env.example.co")) << "the client appends its own paths";
    EXPECT_EQ(resolved.publicKey, envKey);
    EXPECT_EQ(resolved.problem, std::nullopt);

    // With no variables the address comes from the settings, so the message must name the setting
    // rather than the variable. The stored key is still good and adds nothing to the text.
    settings.set(BackendConfig::addressSetting, QStringLiteral("http://settings.example.co"));
    EXPECT_EQ(BackendConfig::resolve({}, settings).problem,
              QStringLiteral("The setting \"backendURL\" (\"http://settings.example.co\") uses http, which is allowed only "
                             "for this computer (localhost, 127.0.0.1, ::1); use https."));
}

TEST_F(BackendConfigTest, AnAddressIsHttpsOrALoopbackHttpAndNothingElse)
{
    struct Case {
        const char* address;
        const char* problem;  ///< the reason after the variable and value; empty: usable
    };
    // The loopback rows cover more than the usual spelling: another 127.x address, the bracketed
    // IPv6 form and an upper-case host name. A missing scheme and a missing host share one
    // message.
    const Case cases[] = {
        {"https://abcd.supabase.co", ""},
        {"https://abcd.supabase.co/base", ""},
        {"http://127.0.0.1:54321", ""},
        {"http://127.8.9.10:1", ""},
        {"http://[::1]:8000", ""},
        {"http://LOCALHOST:8000", ""},
        {"http://abcd.supabase.co", "uses http, which is allowed only for this computer (localhost, 127.0.0.1, ::1); use https"},
        {"http://192.168.1.5:8000", "uses http, which is allowed only for this computer (localhost, 127.0.0.1, ::1); use https"},
        {"ftp://abcd.supabase.co", "must begin with https://"},
        {"abcd.supabase.co", "is not a web address; give the project's address, such as https://<project>.supabase.co"},
        {"https://", "is not a web address; give the project's address, such as https://<project>.supabase.co"},
        {"https://abcd.supabase.co/?x=1", "must be the project's address alone, without a user name, query or fragment"},
        {"https://me:pw@abcd.supabase.co", "must be the project's address alone, without a user name, query or fragment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The key is good in each case, so a reported problem can only come from the address.
        const auto resolved = fromEnvironment(QString::fromUtf8(c.address), key("anon"));
        if (*c.problem == '\0') {
            EXPECT_EQ(resolved.problem, std::nullopt);
            continue;
        }
        // The expected text is the variable, its quoted value, the reason and a full stop.
        const QString shown = QStringLiteral("VESTIBROOK_BACKEND_URL (\"%1\") ").arg(QString::fromUtf8(c.address));
        EXPECT_EQ(resolved.problem, shown + QString::fromUtf8(c.problem) + u'.');
    }
}

TEST_F(BackendConfigTest, APairingPageIsOptionalAndOnlyAnHttpsAddressMakesLinks)
{
    const auto unset = BackendConfig::resolve({}, settings);
    if (QStringLiteral(VESTIBROOK_PAIRING_PAGE_URL).contains(QLatin1String("YOUR"))) {
        EXPECT_EQ(unset.pairingPage, std::nullopt) << "the placeholder makes no link";
        EXPECT_EQ(unset.pairingPageProblem, std::nullopt) << "and is no fault";
    }

    // One trailing slash is dropped here, two in the table below.
    settings.set(BackendConfig::pairingPageSetting, QStringLiteral("https://settings.example.com/"));
    EXPECT_EQ(BackendConfig::resolve({}, settings).pairingPage, QStringLiteral("https://settings.example.com"));

    struct Case {
        const char* page;
        const char* usable;   ///< the page links go to; empty: none
        const char* problem;  ///< the reason after the variable and value; empty: none
    };
    const Case cases[] = {
        {"https://pair.example.com", "https://pair.example.com", ""},
        {"https://pair.example.com/app//", "https://pair.example.com/app", ""},
        {"http://pair.example.com", "", "is not an https address; give your pairing page's, such as https://pair.example.com"},
        {"pair.example.com", "", "is not an https address; give your pairing page's, such as https://pair.example.com"},
        {"https://pair.example.com/?c=1", "", "must be the page's address alone, without a user name, query or fragment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        // The setting stored above is still there. A refused variable must therefore give no page
        // at all, not fall back to the setting.
        const auto resolved = BackendConfig::resolve({{"VESTIBROOK_PAIRING_PAGE_URL", QString::fromUtf8(c.page)}}, settings);
        EXPECT_EQ(resolved.pairingPage.value_or(QString()), QString::fromUtf8(c.usable)) << "the variable wins";
        const QString shown = QStringLiteral("VESTIBROOK_PAIRING_PAGE_URL (\"%1\") ").arg(QString::fromUtf8(c.page));
        // No backend address or key is passed here; the page has its own problem field, so their
        // state does not affect this comparison.
        EXPECT_EQ(resolved.pairingPageProblem,
                  *c.problem ? std::optional(shown + QString::fromUtf8(c.problem) + u'.') : std::nullopt);
    }
}

TEST_F(BackendConfigTest, AKeyIsAnUnexpiredAnonJwtAndIsNeverEchoed)
{
    struct Case {
        const char* name;
        QString key;
        const char* problem;
    };
    // "not.a.key" has three parts and is still refused, so counting the dots is not enough. The
    // newer key and the service-role key have their own messages, which must win over the general
    // ones.
    const Case cases[] = {
        {"anon", key("anon"), ""},
        {"three words", QStringLiteral("not.a.key"),
         "is not a JWT (three base64url parts separated by dots); give the project's anon key"},
        {"no dots", QStringLiteral("anonkey"),
         "is not a JWT (three base64url parts separated by dots); give the project's anon key"},
        {"newer key", QStringLiteral("sb_publishable_abc123"),
         "is one of the newer API keys, not a JWT; give the project's anon key (a JWT in three parts separated by dots)"},
        {"service role", key("service_role"),
         "is the service-role key, which passes every access rule and must never leave the server; give the anon key"},
        {"user token", key("authenticated"), "is for the role \"authenticated\"; give the anon key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = fromEnvironment(QStringLiteral("https://abcd.supabase.co"), c.key);
        if (*c.problem == '\0') {
            EXPECT_EQ(resolved.problem, std::nullopt);
            continue;
        }
        EXPECT_EQ(resolved.problem, QStringLiteral("VESTIBROOK_BACKEND_KEY ") + QString::fromUtf8(c.problem) + u'.');
        // A key is a secret, so unlike an address its value must stay out of the message. Only the
        // role may be quoted.
        EXPECT_FALSE(resolved.problem->contains(c.key));
    }

    // The date in the message depends on when the test runs, so only its beginning is compared.
    const auto expired = fromEnvironment(QStringLiteral("https://abcd.supabase.co"), key("anon", -60));
    ASSERT_TRUE(expired.problem);
    EXPECT_TRUE(expired.problem->startsWith(QStringLiteral("VESTIBROOK_BACKEND_KEY expired on "))) << expired.problem->toStdString();

    // Both values are bad. The address problem comes first, and the key problem follows after a
    // space.
    const auto both = fromEnvironment(QStringLiteral("http://abcd.supabase.co"), QStringLiteral("x"));
    ASSERT_TRUE(both.problem);
    EXPECT_TRUE(both.problem->contains(QStringLiteral("use https. VESTIBROOK_BACKEND_KEY is not a JWT"))) << "both are named";
}

}  // namespace
