// `orvane-cfg check FILE`: the plug-in's own load of the file, every error
// and warning with its line and column.
#pragma once

#include <cstdio>

// Exit status: 0 when the file loads (warnings allowed), 1 when not.
int runCheckCommand(const char* fileName, FILE* out);
