#pragma once

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

/// Points home, the temporary folder and the XDG folders at a fresh directory for the
/// life of the object, so that no test touches the real home or the app's real /tmp files.
/// Upward searches stop below that directory: what lies above it never changes an answer.
class TempHome {
public:
    TempHome();
    ~TempHome();
    Q_DISABLE_COPY_MOVE(TempHome)

    [[nodiscard]] QString root() const { return m_dir.path(); }
    [[nodiscard]] QString home() const;
    [[nodiscard]] QString temp() const;
    /// `relative` under the fake home.
    [[nodiscard]] QString path(const QString& relative) const;

    /// Writes `content` to `relative` under the fake home, creating folders. Returns the absolute path.
    QString write(const QString& relative, const QByteArray& content) const;
    /// The content of `relative` under the fake home, or an empty array.
    [[nodiscard]] QByteArray read(const QString& relative) const;

private:
    QTemporaryDir m_dir;
};

/// A test fixture that gives every test its own TempHome.
class TempHomeTest : public ::testing::Test {
protected:
    TempHome tempHome;
};
