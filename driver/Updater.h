#pragma once

// The whole program: start-up, update run and exit path. Returns the exit status.
int runUpdater(int argc, char **argv);
