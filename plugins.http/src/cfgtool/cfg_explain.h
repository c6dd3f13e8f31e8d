// Runs the plug-in's own route matching, session affinity and server
// selection for one request on a configuration loaded for the purpose:
// whatever state they change is that private copy's, gone with it.
#pragma once

#include <string>

#include "cfg_explain_options.h"
#include "cfg_explanation.h"

struct Config;

// False with problem set when the request cannot be explained (a server
// named by --down that the configuration does not have, no memory).
bool explainRequest(Config* config, const ExplainOptions& options, Explanation& out, std::string& problem);
