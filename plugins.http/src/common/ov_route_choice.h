// The choice among the routes that match a request: the most specific one,
// the earliest in the configuration's route list breaking ties.  Both ways
// of finding the matching routes (the walk over every route and the index
// built at load) feed the same ranking, so they cannot disagree on it.
#pragma once

struct Route;

// What one route scores against a request: the sums over its best virtual
// host and best URI, and that URI's affinity names.
struct RouteScore {
    int score = 0;
    int exact = 0;
    const char* affinityCookie = nullptr;
    const char* affinityURL = nullptr;
};

// Higher score, or equal score with more exact characters; full ties keep
// the earlier candidate.
inline bool routeScoreBeats(int score, int exact, int bestScore, int bestExact) {
    return score > bestScore || (score == bestScore && exact > bestExact);
}

enum class RouteOutcome {
    Found,          // route is the winner
    NotHandled,     // no route matched, or none scored anything
    NoServerGroup,  // route, leading at the time it was offered, has no server group
};

struct RouteChoice {
    RouteOutcome outcome = RouteOutcome::NotHandled;
    Route* route = nullptr;
    RouteScore score;
};

// Offered the matching routes in list order, keeps the leader.  A leader
// without a server group ends the search at once, whatever later routes
// would score: which request fails must not depend on how the matching
// routes were found.
class RouteRanking {
public:
    // False when the search has ended.
    bool offer(Route* route, const RouteScore& score);
    // Only a route that scored something ever leads.
    const RouteChoice& result() const { return leader_; }

private:
    RouteChoice leader_;
};
