#pragma once

#include <QJsonDocument>
#include <QJsonObject>

/// The object a JSON text written in a test holds; empty when it is not one.
inline QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

/// One record as a JSON-lines file holds it: compact JSON and a line feed.
inline QByteArray line(const QJsonObject& record)
{
    return QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
}
