/*
 * Keeps the values of a suite in memory and mirrors them to one JSON file. sharedFor hands out a
 * single store per file path, whose constructor loads the file; look-ups then read only m_values
 * under m_mutex. A change goes into m_values, raises m_version and calls save, which copies the
 * map and writes the whole file under m_writeMutex. Locks are taken in the order m_writeMutex,
 * then m_mutex, so a caller must have released m_mutex before it calls save.
 */
#include "platform/Defaults.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SoftAssert.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <map>

namespace {

// Stored form of one value: {"type": ..., "value": ...}, so that the type survives a round trip.
QJsonObject encode(const QVariant& value)
{
    // JSON has one number type: a double 3.0 may be written as 3, and only the tag tells decode to
    // bring it back as a double.
    auto typed = [](const char* type, const QJsonValue& v) {
        return QJsonObject{{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("value"), v}};
    };
    switch (value.typeId()) {
    case QMetaType::Bool:
        return typed("bool", value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return typed("int", value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return typed("double", value.toDouble());
    case QMetaType::QString:
        return typed("string", value.toString());
    case QMetaType::QDateTime:
        // 14:00 at +02:00 is stored as 12:00:00.000Z, so the instant survives but the original
        // zone does not.
        return typed("date", value.toDateTime().toUTC().toString(Qt::ISODateWithMs));
    case QMetaType::QByteArray:
        return typed("data", QString::fromLatin1(value.toByteArray().toBase64()));
    default:
        // Only the outermost value is tagged: a date inside a list comes back as a string.
        return typed("json", QJsonValue::fromVariant(value));
    }
}

// A value that is no object, has an unknown tag, or holds a JSON type that does not fit its tag
// gives nullopt, which load skips.
std::optional<QVariant> decode(const QJsonValue& stored)
{
    const QJsonObject object = stored.toObject();
    const QString type = object.value(QStringLiteral("type")).toString();
    const QJsonValue v = object.value(QStringLiteral("value"));
    if (type == QLatin1String("bool") && v.isBool())
        return QVariant(v.toBool());
    // isDouble holds for every JSON number, whole ones included. toInteger keeps those beyond 2^53
    // exact, and the result is a qint64 even if an int was stored.
    if (type == QLatin1String("int") && v.isDouble())
        return QVariant(v.toInteger());
    if (type == QLatin1String("double") && v.isDouble())
        return QVariant(v.toDouble());
    if (type == QLatin1String("string") && v.isString())
        return QVariant(v.toString());
    if (type == QLatin1String("date") && v.isString()) {
        const QDateTime date = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
        return date.isValid() ? std::optional<QVariant>(date) : std::nullopt;
    }
    if (type == QLatin1String("data") && v.isString())
        return QVariant(QByteArray::fromBase64(v.toString().toLatin1()));
    if (type == QLatin1String("json") && !v.isUndefined())
        return v.toVariant();
    return std::nullopt;
}

// A suite stays for the life of the process once read: callers ask for it on every look-up, and
// reading the file again each time would cost a read and a parse per setting asked.
std::mutex g_registryMutex;
std::map<QString, std::shared_ptr<Defaults>> g_registry;

std::shared_ptr<Defaults> sharedFor(const QString& suiteName)
{
    const QString path = Paths::configHome() + QStringLiteral("/vestibrook/") + suiteName + QStringLiteral(".json");
    {
        std::lock_guard lock(g_registryMutex);
        if (const auto known = g_registry.find(path); known != g_registry.end())
            return known->second;
    }
    // Read without the lock; when two threads read the suite at once, the first one filed wins.
    auto loaded = std::make_shared<Defaults>(path, &Defaults::writePrivately);
    std::lock_guard lock(g_registryMutex);
    // try_emplace leaves an existing entry alone, so the slower thread drops its own copy and
    // returns the filed one. Two live stores for one path would each write their whole map over
    // the other's changes.
    return g_registry.try_emplace(path, std::move(loaded)).first->second;
}

}  // namespace

std::shared_ptr<Defaults> Defaults::standard()
{
    return sharedFor(QStringLiteral("com.vestibrook.app"));
}

std::shared_ptr<Defaults> Defaults::suite(const QString& name)
{
    return sharedFor(name);
}

bool Defaults::writePrivately(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return AtomicFile::write(path, content, 0600);
}

Defaults::Defaults(QString filePath, Writer write) : m_filePath(std::move(filePath)), m_write(std::move(write))
{
    // save calls m_write without a check of its own, and calling an empty std::function throws
    // std::bad_function_call.
    VB_ASSERT(m_write, m_write = &Defaults::writePrivately);
    load();
}

// Takes no lock because only the constructor calls it, before another thread can hold the object.
// m_version stays 0, equal to m_writtenVersion, so loading alone never causes a write.
void Defaults::load()
{
    QFile file(m_filePath);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        Log::console(lcPlatform, "Defaults", QStringLiteral("Cannot read %1: %2").arg(m_filePath, file.errorString()));
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (!document.isObject()) {
        Log::console(lcPlatform, "Defaults",
                     QStringLiteral("Ignoring malformed %1: %2").arg(m_filePath, error.errorString()));
        return;
    }
    const QJsonObject root = document.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        // A skipped entry is absent from m_values, so the next save writes the file without it.
        if (auto value = decode(it.value()))
            m_values.insert(it.key(), *value);
        else
            Log::console(lcPlatform, "Defaults",
                         QStringLiteral("Ignoring malformed value of %1 in %2").arg(it.key(), m_filePath));
    }
}

void Defaults::save()
{
    // Writers take turns; each writes the newest values, so a change made while another
    // thread was writing is never overwritten by the older values that thread held.
    std::lock_guard writing(m_writeMutex);
    QVariantMap values;
    quint64 version = 0;
    {
        std::lock_guard lock(m_mutex);
        // If two threads raise the version to 1 and 2 before either copies the map, the first
        // writer stores version 2 and the second finds 2 == 2 and returns.
        if (m_version == m_writtenVersion)
            return;
        values = m_values;
        version = m_version;
    }
    QJsonObject root;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        root.insert(it.key(), encode(it.value()));
    const bool saved = m_write(m_filePath, QJsonDocument(root).toJson(QJsonDocument::Indented));
    // True only when the outcome flips: a first failure (false, false) or a first success after
    // failures (true, true). Repeats of either outcome log nothing.
    if (saved == m_saveFailing)
        Log::console(lcPlatform, "Defaults",
                     saved ? QStringLiteral("Writing %1 works again").arg(m_filePath)
                           : QStringLiteral("Cannot write %1: %2").arg(m_filePath, QString::fromLocal8Bit(std::strerror(errno))));
    m_saveFailing = !saved;
    // A failed write leaves the version unwritten, so the next save tries again.
    if (saved)
        m_writtenVersion = version;
}

bool Defaults::contains(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

QVariant Defaults::object(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.value(key);
}

// For an unset key these convert an invalid QVariant and give false, 0 or an empty value; contains
// tells that apart from a stored 0.
bool Defaults::boolValue(const QString& key) const { return object(key).toBool(); }
qint64 Defaults::integer(const QString& key) const { return object(key).toLongLong(); }
double Defaults::doubleValue(const QString& key) const { return object(key).toDouble(); }
QString Defaults::string(const QString& key) const { return object(key).toString(); }
QByteArray Defaults::data(const QString& key) const { return object(key).toByteArray(); }
QDateTime Defaults::date(const QString& key) const { return object(key).toDateTime(); }

void Defaults::set(const QString& key, const QVariant& value)
{
    if (!value.isValid()) {
        remove(key);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        // The same value of the same type is not written again; a write that failed is still tried.
        const auto stored = m_values.constFind(key);
        // QVariant compares numbers across types, so without the typeId test setting 1.0 over a
        // stored integer 1 would change nothing.
        if (stored == m_values.constEnd() || stored->typeId() != value.typeId() || *stored != value) {
            m_values.insert(key, value);
            ++m_version;
        }
    }
    save();
}

void Defaults::remove(const QString& key)
{
    {
        std::lock_guard lock(m_mutex);
        // An absent key returns before save, so such a call never touches the disk.
        if (m_values.remove(key) == 0)
            return;
        ++m_version;
    }
    save();
}
