#include "services/AppSignals.h"

AppSignals& AppSignals::shared()
{
    static AppSignals* instance = new AppSignals;  // lives until the process ends
    return *instance;
}
