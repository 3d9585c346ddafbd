#include "driver/Updater.h"

int runUpdater(int, char **)
{
    return 0;
}
