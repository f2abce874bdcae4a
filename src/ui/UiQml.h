#pragma once

#include <QString>
#include <QUrl>

class QQmlEngine;

/// The views' QML, compiled into the app, and what every engine that shows them needs.
namespace UiQml {

/// The address of one view file, "StatusMenuView.qml" for example.
[[nodiscard]] QUrl url(const QString& fileName);
/// Adds the image providers the views use ("pairingqr", "character", "symbol") and registers
/// the painted backdrop of the first-run window.
void prepareEngine(QQmlEngine& engine);

}  // namespace UiQml
