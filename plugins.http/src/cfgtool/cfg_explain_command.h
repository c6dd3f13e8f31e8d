// `orvane-cfg explain`: loads the file as the plug-in does and explains
// the request.  0 explained, 1 the file does not load, 2 a request that
// cannot be explained as given.
#pragma once

#include <cstdio>

#include "cfg_explain_options.h"

int runExplainCommand(const ExplainOptions& options, FILE* out, FILE* err);
