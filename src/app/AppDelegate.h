#pragma once

#include <QObject>

/// The application delegate: runs the launch sequence once the event loop is up.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);

    void applicationDidFinishLaunching();
};
