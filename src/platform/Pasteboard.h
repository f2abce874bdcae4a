#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <optional>

/// The desktop's clipboard, used to paste text into a terminal and to put back what it held.
class Pasteboard {
public:
    /// Everything the clipboard held: each format with its bytes (empty when it held nothing).
    struct Contents {
        QList<QPair<QString, QByteArray>> formats;
        bool operator==(const Contents&) const = default;
    };

    virtual ~Pasteboard() = default;

    /// What the clipboard holds now; absent when there is no clipboard to use.
    [[nodiscard]] virtual std::optional<Contents> contents() = 0;
    /// Its text; absent when it holds none.
    [[nodiscard]] virtual std::optional<QString> text() = 0;
    /// Replaces the whole clipboard with `text`; false when that failed.
    [[nodiscard]] virtual bool setText(const QString& text) = 0;
    /// Puts `contents` back, all formats; empty contents leave the clipboard empty.
    virtual void restore(const Contents& contents) = 0;

    /// The application's clipboard (reached on the main thread from any thread). Without a GUI
    /// application object there is none: contents() is absent and setText() fails.
    [[nodiscard]] static std::shared_ptr<Pasteboard> system();
};
