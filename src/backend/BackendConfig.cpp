/*
 * Settles which backend address, key and pairing page this process uses, and puts into words why
 * one is unusable. resolve() picks each value from the environment, then the saved settings, then
 * the build, and checks it. current() does this once, on first use, and the accessors and
 * logOutcome() read that stored result, so a changed setting takes effect here only after a
 * restart. A faulty address or key means no backend, while a faulty page costs only the link.
 */
#include "backend/BackendConfig.h"

#include "backend/BackendCredential.h"
#include "platform/Defaults.h"
#include "platform/Log.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStringList>
#include <QUrl>

namespace BackendConfig {

namespace {

const QString kSettingsSuite = QStringLiteral("com.vestibrook.settings");

/// One value and where it came from, named as the user would look for it.
struct Source {
    QString value;
    QString origin;
    bool isBuiltIn = false;
};

Source pick(const QHash<QString, QString>& environment, const Defaults& settings, const char* variable,
            const QString& setting, const QString& builtIn)
{
    const QString name = QLatin1String(variable);
    // A value of blanks alone counts as unset: with "  " in the environment the saved setting is
    // tried next.
    if (const QString value = environment.value(name).trimmed(); !value.isEmpty())
        return {value, name};
    if (const QString value = settings.string(setting).trimmed(); !value.isEmpty())
        return {value, QStringLiteral("The setting \"%1\"").arg(setting)};
    return {builtIn, QStringLiteral("The built-in value"), true};
}

// Only the build's value can be a placeholder; what a user enters is checked as given, even if it
// contains the same word.
bool isPlaceholder(const Source& source)
{
    return source.isBuiltIn && source.value.contains(QLatin1String("YOUR"));
}

bool isLoopback(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The returned reason continues a sentence that problemWith() begins with the value's origin. An
// address without a scheme, such as example.com, parses as a path, has no host and so meets the
// first test.
std::optional<QString> addressProblem(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("is not a web address; give the project's address, such as https://<project>.supabase.co");
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return QStringLiteral("must be the project's address alone, without a user name, query or fragment");
    if (url.scheme() == QLatin1String("http"))
        return isLoopback(url.host()) ? std::nullopt
                                      : std::optional(QStringLiteral("uses http, which is allowed only for this computer "
                                                                     "(localhost, 127.0.0.1, ::1); use https"));
    if (url.scheme() != QLatin1String("https"))
        return QStringLiteral("must begin with https://");
    return std::nullopt;
}

// Unlike the backend's address, http is refused here even for this computer.
std::optional<QString> pairingPageProblem(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return QStringLiteral("is not an https address; give your pairing page's, such as https://pair.example.com");
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return QStringLiteral("must be the page's address alone, without a user name, query or fragment");
    return std::nullopt;
}

QString withoutTrailingSlashes(QString address)
{
    while (address.endsWith(u'/'))
        address.chop(1);
    return address;
}

// The key is only read here, never verified: the backend checks its signature.
std::optional<QString> keyProblem(const QString& key)
{
    const QJsonObject claims = BackendTokens::claims(key);
    // A JWT has two dots, and its claims must be readable as well. The prefix only selects the
    // more helpful message; the key is refused either way.
    if (key.count(u'.') != 2 || claims.isEmpty())
        return key.startsWith(QLatin1String("sb_"))
                   ? QStringLiteral("is one of the newer API keys, not a JWT; give the project's anon key (a JWT in "
                                    "three parts separated by dots)")
                   : QStringLiteral("is not a JWT (three base64url parts separated by dots); give the project's anon key");
    const QString role = claims.value(QLatin1String("role")).toString();
    if (role == QLatin1String("service_role"))
        return QStringLiteral("is the service-role key, which passes every access rule and must never leave the "
                              "server; give the anon key");
    if (role != QLatin1String("anon"))
        return QStringLiteral("is for the role \"%1\"; give the anon key").arg(role);
    // Comes last, so an expired key for the wrong role is reported for its role. A key whose
    // expiry cannot be read passes.
    if (const auto expiry = BackendTokens::expiry(key); expiry && *expiry <= QDateTime::currentDateTimeUtc())
        return QStringLiteral("expired on %1; give the project's current anon key").arg(expiry->toString(Qt::ISODate));
    return std::nullopt;
}

std::optional<QString> problemWith(const Source& source, const char* variable,
                                   std::optional<QString> (*check)(const QString&), bool showValue)
{
    if (isPlaceholder(source))
        return QLatin1String(variable) + QStringLiteral(" is not set");
    const auto reason = check(source.value);
    if (!reason)
        return std::nullopt;
    const QString shown = showValue ? QStringLiteral(" (\"%1\")").arg(source.value) : QString();
    return source.origin + shown + u' ' + *reason;
}

QHash<QString, QString> processEnvironment()
{
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    QHash<QString, QString> environment;
    // An absent variable is stored as an empty string, which pick() treats as unset.
    for (const char* name : {addressVariable, keyVariable, pairingPageVariable})
        environment.insert(QLatin1String(name), system.value(QLatin1String(name)));
    return environment;
}

}  // namespace

Settings resolve(const QHash<QString, QString>& environment, const Defaults& settings)
{
    const Source address =
        pick(environment, settings, addressVariable, addressSetting, QStringLiteral(VESTIBROOK_BACKEND_URL));
    const Source key = pick(environment, settings, keyVariable, keySetting, QStringLiteral(VESTIBROOK_BACKEND_KEY));
    const Source page = pick(environment, settings, pairingPageVariable, pairingPageSetting,
                             QStringLiteral(VESTIBROOK_PAIRING_PAGE_URL));
    // Both checks run whatever the first one finds, so the user reads both faults at once: with
    // neither value set, the text is two "is not set" sentences, each ending in a full stop.
    QStringList problems;
    for (const auto& problem : {problemWith(address, addressVariable, addressProblem, true),
                                problemWith(key, keyVariable, keyProblem, false)})
        if (problem)
            problems << *problem;
    // An unset page is no fault: the pairing views then show the code alone.
    const auto pageProblem = isPlaceholder(page) ? std::nullopt
                                                 : problemWith(page, pairingPageVariable, pairingPageProblem, true);
    // An unset page has no pageProblem, so it needs its own test here.
    const bool pageUsable = !isPlaceholder(page) && !pageProblem;
    // The client appends "/rest/v1" and the like to the address's path, and the link "/pair/<code>"
    // to the page's; a problem above shows the address as it was given.
    return {.baseAddress = withoutTrailingSlashes(address.value),
            .publicKey = key.value,
            .problem = problems.isEmpty() ? std::nullopt : std::optional(problems.join(QStringLiteral(". ")) + u'.'),
            .pairingPage = pageUsable ? std::optional(withoutTrailingSlashes(page.value)) : std::nullopt,
            .pairingPageProblem = pageProblem ? std::optional(*pageProblem + u'.') : std::nullopt};
}

const Settings& current()
{
    // Built on the first call, and the language lets only one thread do it; the reference stays
    // valid until the program exits.
    static const Settings settings = resolve(processEnvironment(), *Defaults::suite(kSettingsSuite));
    return settings;
}

namespace {

// The console is often gone by the time a user asks why pairing fails; the backend's log stays.
void logBackendLine(const QString& line)
{
    Log::console(lcBackend, "Backend", line);
    Log::realtime(QStringLiteral("[Backend] ") + line);
}

}  // namespace

void logOutcome()
{
    const Settings& settings = current();
    const QString outcome = settings.problem ? QStringLiteral("No backend, so no pairing: ") + *settings.problem
                                             : QStringLiteral("Using ") + settings.baseAddress;
    logBackendLine(outcome);
    if (settings.problem)
        return;
    // A page that was given but is unusable is logged with its own problem; otherwise the line
    // says that it is not set.
    if (settings.pairingPage)
        logBackendLine(QStringLiteral("Pairing links go to ") + *settings.pairingPage + QStringLiteral("/pair/<code>"));
    else
        logBackendLine(settings.pairingPageProblem.value_or(QLatin1String(pairingPageVariable) +
                                                            QStringLiteral(" is not set.")) +
                       QStringLiteral(" The pairing views show the code alone, without a QR code or link."));
}

// Filled in even when there is a problem, so ask isBackendConfigured() first.
QString baseAddress() { return current().baseAddress; }
QString publicKey() { return current().publicKey; }
std::optional<QString> problem() { return current().problem; }
// An empty string stands for no page, as AuthManager::Environment expects.
QString pairingPageAddress() { return current().pairingPage.value_or(QString()); }
// A page problem does not count here, since pairing works with the code alone.
bool isBackendConfigured() { return !current().problem; }

}  // namespace BackendConfig
