/*
 * Serialises a JSON value by one recursive walk that appends to a single byte array. Arrays and
 * objects call back into the walk for their children, while strings and numbers have writers of
 * their own. The indented form bypasses this walk and goes through Qt's writer. A change to an
 * escape, the key order or the number format here changes texts that are compared byte for byte.
 */
#include "platform/SortedJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace SortedJson {
namespace {

void writeString(QByteArray& out, const QString& text)
{
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the control
        // character test below without this cast.
        const auto u = static_cast<unsigned char>(c);
        switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", u);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void writeNumber(QByteArray& out, const QJsonValue& value)
{
    // Integers read from JSON text keep their exact 64-bit value.
    const QVariant variant = value.toVariant();
    if (variant.typeId() == QMetaType::LongLong) {
        out += QByteArray::number(variant.toLongLong());
        return;
    }
    const double d = value.toDouble();
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Whole doubles below 1e15 fit qint64 exactly, so 3.0 is written as 3, while 2.5 falls through
    // to the shortest form that reads back as the same double.
    if (d == std::trunc(d) && std::fabs(d) < 1e15) {
        out += QByteArray::number(static_cast<qint64>(d));
        return;
    }
    out += QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
}

void writeValue(QByteArray& out, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: out += "null"; break;
    case QJsonValue::Bool: out += value.toBool() ? "true" : "false"; break;
    case QJsonValue::Double: writeNumber(out, value); break;
    case QJsonValue::String: writeString(out, value.toString()); break;
    case QJsonValue::Array: {
        out += '[';
        bool first = true;
        for (const QJsonValue& element : value.toArray()) {
            if (!first)
                out += ',';
            first = false;
            writeValue(out, element);
        }
        out += ']';
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        QStringList keys = object.keys();
        // Orders by UTF-16 code unit, so "Z" comes before "a". {"b":[1,null],"a":true} is written
        // as {"a":true,"b":[1,null]}.
        std::sort(keys.begin(), keys.end());
        out += '{';
        bool first = true;
        for (const QString& key : keys) {
            if (!first)
                out += ',';
            first = false;
            writeString(out, key);
            out += ':';
            writeValue(out, object.value(key));
        }
        out += '}';
        break;
    }
    }
}

}  // namespace

QByteArray compact(const QJsonValue& value)
{
    QByteArray out;
    writeValue(out, value);
    return out;
}

QByteArray compact(const QJsonObject& object)
{
    // The explicit QJsonValue selects the other overload; passing the object itself would call
    // this function again without end.
    return compact(QJsonValue(object));
}

QByteArray pretty(const QJsonObject& object)
{
    // QJsonObject keeps its members ordered by key, so Qt's writer already sorts.
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

}  // namespace SortedJson
