/*
 * Hands the process arguments to runUpdater() and returns its status.
 */
#include "driver/Updater.h"

int main(int argc, char **argv)
{
    return runUpdater(argc, argv);
}
