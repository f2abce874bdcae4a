#include "app/AppDelegate.h"

#include "platform/Log.h"

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

void AppDelegate::applicationDidFinishLaunching()
{
    Log::console("Vestibrook", QStringLiteral("applicationDidFinishLaunching"));
}
