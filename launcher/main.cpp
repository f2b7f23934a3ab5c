/*
 * Hands the process straight to RunLauncher and exits with its result.
 */
#include <windows.h>

#include "launcher.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return RunLauncher(); }
