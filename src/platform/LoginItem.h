#pragma once

#include <QString>
#include <QStringList>

#include <memory>

/// Whether the app starts when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    [[nodiscard]] virtual bool isEnabled() const = 0;
    /// Registers the app to start at login; false with `error` filled when that fails.
    virtual bool registerItem(QString& error) = 0;
    virtual bool unregisterItem(QString& error) = 0;

    /// An XDG autostart entry for the running executable.
    [[nodiscard]] static std::shared_ptr<LoginItem> system();
};

/// The desktop's autostart folder holds one entry, vestibrook.desktop, under the config home.
class XdgAutostartItem final : public LoginItem {
public:
    /// `executable` empty means the running program.
    explicit XdgAutostartItem(QString executable = {});

    bool isEnabled() const override;
    bool registerItem(QString& error) override;
    bool unregisterItem(QString& error) override;

    [[nodiscard]] static QString entryPath();
    /// The Exec value that runs `arguments` unchanged: each argument quoted where it holds a
    /// reserved character, "%" doubled, then backslashes and control characters escaped as
    /// a desktop-entry string.
    [[nodiscard]] static QString execValue(const QStringList& arguments);

private:
    QString m_executable;
};
