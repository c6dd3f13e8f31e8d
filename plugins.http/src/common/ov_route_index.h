// The routes of a loaded configuration, indexed so that finding a
// request's route costs little per route: the request's path is looked up
// among the URIs of all groups at once (ov_uri_index.h), only the routes of
// the URI groups that matched are scored, and each virtual-host group is
// matched at most once per request.  Gives exactly the route, scores and
// outcome the walk over every route gives (ov_route_scan.h).
#pragma once

#include "ov_route_choice.h"

struct Config;
struct MatchPath;
struct RouteIndex;

// Built once the configuration's routes are resolved, before it is
// published; read-only afterwards.  Null when memory runs out.
RouteIndex* routeIndexCreate(Config* config);
void routeIndexDestroy(RouteIndex* index);  // accepts null

// The most specific route.
RouteChoice routeIndexFind(const RouteIndex* index, const char* host, int port, const MatchPath& path);
// Whether any route matches, scored or not.
bool routeIndexMatchesAny(const RouteIndex* index, const char* host, int port, const MatchPath& path);
