// Route matching by walking every route, each matching its own groups.  It
// is what the route index must agree with, and serves a configuration that
// was built without the loader and so has no index.
#pragma once

#include "ov_route_choice.h"

struct Config;
struct MatchPath;
struct Uri;
struct UriGroup;
struct VHost;
struct VHostGroup;

// What the matchers pick, for callers that explain a match; no side
// effects.  The best URI of group for path (null: none scores, or no
// group), and the best virtual host of group for host and port (null: none
// matches, or no group).
const Uri* routeScanBestUri(UriGroup* group, const MatchPath& path);
const VHost* routeScanBestVhost(VHostGroup* group, const char* host, int port);

// orvaneUriMatch on a path prepared once for the request.
int routeScanUriGroup(UriGroup* group, const MatchPath& path, int* score, int* exact, const char** cookieName,
                      const char** urlName);

// The most specific route of config.
RouteChoice routeScanFind(Config* config, const char* host, int port, const MatchPath& path);
// Whether any route of config matches, scored or not.
bool routeScanMatchesAny(Config* config, const char* host, int port, const MatchPath& path);
