#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>
#include <variant>

/// The one-level folder listing the phone browses with: a folder's subfolders, its parent and the
/// home folder. Nothing outside the home folder is ever listed.
namespace FolderListing {

struct Failure {
    QString message;
};

/// Lists `requested` ("~" for home; home when empty). Answers the listing object, or the failure
/// text: "Folder does not exist: ", "Cannot read folder: ", "Folder is outside the home folder: ".
[[nodiscard]] std::variant<QJsonObject, Failure> list(const std::optional<QString>& requested, const QString& home);

/// Non-hidden names first, then hidden ones; each group by name ignoring case, in the user's locale.
[[nodiscard]] bool entryOrder(const QJsonObject& a, const QJsonObject& b);

}  // namespace FolderListing
