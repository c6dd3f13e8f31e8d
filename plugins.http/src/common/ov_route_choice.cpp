/*
 * Keeps the best of the routes offered one after another, and returns false once a leading route
 * turns out to have no server group, which ends the ranking.
 */
#include "ov_route_choice.h"

#include "ov_log.h"
#include "ov_route.h"
#include "ov_server_group.h"

bool RouteRanking::offer(Route* route, const RouteScore& score) {
    if (leader_.outcome == RouteOutcome::NoServerGroup) return false;
    if (!routeScoreBeats(score.score, score.exact, leader_.score.score, leader_.score.exact)) return true;
    // Only a route that would take the lead is checked; a beaten one may lack a group.
    if (!routeGetServerGroup(route)) {
        OV_LOG_ERROR("ov_common: orvaneFindServerGroup: Failed to get the server group");
        leader_ = RouteChoice{RouteOutcome::NoServerGroup, route, score};
        return false;
    }
    // Logged before leader_ is replaced, so the beaten score is still there.
    OV_LOG_TRACE(
        "ov_common: orvaneFindServerGroup: Setting the server group: %s; curScore of %d greater than high of %d",
        logText(serverGroupGetName(routeGetServerGroup(route))), score.score, leader_.score.score);
    leader_ = RouteChoice{RouteOutcome::Found, route, score};
    return true;
}
