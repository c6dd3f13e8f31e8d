#include "ov_route_index.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "ov_common.h"
#include "ov_config.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_route.h"
#include "ov_route_scan.h"
#include "ov_uri.h"
#include "ov_uri_index.h"
#include "ov_vhost.h"

namespace {

constexpr int32_t ANY_GROUP = -1;  // the route names no group of that kind

struct IndexedRoute {
    Route* route;
    int32_t vhostSlot;  // or ANY_GROUP
    int32_t uriSlot;    // or ANY_GROUP
};

struct IndexedUriGroup {
    UriGroup* group;
    std::vector<uint32_t> routes;  // ascending places in the route list
};

}  // namespace

struct RouteIndex {
    Config* config = nullptr;          // the owner
    std::vector<IndexedRoute> routes;  // in the configuration's list order
    std::vector<VHostGroup*> vhostGroups;
    std::vector<IndexedUriGroup> uriGroups;
    std::vector<uint32_t> routesForAnyUri;  // ascending
    UriIndex uris;
};

namespace {

// ---- Building ---------------------------------------------------------------

// Adds the group's URIs as its walk meets them.  URIs that score nothing
// can never be a group's best match and are left out.
void indexUriGroup(RouteIndex& index, UriGroup* group, uint32_t slot) {
    ListElement* iter = nullptr;
    uint32_t position = 0;
    int32_t reach = 0;
    for (Uri* uri = uriGroupGetFirstUri(group, &iter); uri; uri = uriGroupGetNextUri(group, &iter), ++position) {
        reach = std::max(reach, uriGetScore(uri));
        if (uriGetScore(uri) > 0 && uriGetPattern(uri))
            index.uris.add(UriEntry{uri, slot, position, uriGetScore(uri), uriGetExactMatch(uri), reach});
    }
}

class IndexBuilder {
public:
    explicit IndexBuilder(RouteIndex& index) : index_(index) {}

    void addRoute(Route* route) {
        const uint32_t place = static_cast<uint32_t>(index_.routes.size());
        const int32_t vhostSlot = vhostSlotOf(routeGetVhostGroup(route));
        const int32_t uriSlot = uriSlotOf(routeGetUriGroup(route));
        index_.routes.push_back(IndexedRoute{route, vhostSlot, uriSlot});
        if (uriSlot == ANY_GROUP)
            index_.routesForAnyUri.push_back(place);
        else
            index_.uriGroups[static_cast<size_t>(uriSlot)].routes.push_back(place);
    }

private:
    int32_t vhostSlotOf(VHostGroup* group) {
        if (!group) return ANY_GROUP;
        const auto [slot, added] = vhostSlots_.try_emplace(group, static_cast<int32_t>(index_.vhostGroups.size()));
        if (added) index_.vhostGroups.push_back(group);
        return slot->second;
    }

    int32_t uriSlotOf(UriGroup* group) {
        if (!group) return ANY_GROUP;
        const auto [slot, added] = uriSlots_.try_emplace(group, static_cast<int32_t>(index_.uriGroups.size()));
        if (added) {
            index_.uriGroups.push_back(IndexedUriGroup{group, {}});
            indexUriGroup(index_, group, static_cast<uint32_t>(slot->second));
        }
        return slot->second;
    }

    RouteIndex& index_;
    std::unordered_map<VHostGroup*, int32_t> vhostSlots_;
    std::unordered_map<UriGroup*, int32_t> uriSlots_;
};

// ---- One request's working state --------------------------------------------

// A slot belongs to the current request only when its stamp is the
// request's generation, so nothing has to be cleared between requests.
struct UriGroupBest {
    uint32_t stamp = 0;
    const UriEntry* entry = nullptr;
};

struct VhostGroupMatch {
    uint32_t stamp = 0;
    bool matched = false;
    int score = 0;
    int exact = 0;
};

// The group's walk keeps the earlier of two equally good URIs.
bool uriBeats(const UriEntry& candidate, const UriEntry& best) {
    if (routeScoreBeats(candidate.score, candidate.exact, best.score, best.exact)) return true;
    return candidate.score == best.score && candidate.exact == best.exact && candidate.position < best.position;
}

// Per thread, since a request runs on one thread from start to end, and
// reused from request to request; sized for the largest index it has met.
class RouteScratch {
public:
    // False when memory ran out; nothing later in the request allocates.
    bool begin(const RouteIndex& index) {
        try {
            if (uriGroups_.size() < index.uriGroups.size()) {
                uriGroups_.resize(index.uriGroups.size());
                matchedUriGroups_.reserve(uriGroups_.size());
            }
            if (vhostGroups_.size() < index.vhostGroups.size()) vhostGroups_.resize(index.vhostGroups.size());
            if (const size_t words = (index.routes.size() + 63) / 64; candidates_.size() < words) {
                candidates_.resize(words);
                candidateWords_.reserve(words);
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (uint32_t word : candidateWords_) candidates_[word] = 0;
        candidateWords_.clear();
        matchedUriGroups_.clear();
        if (++generation_ == 0) restartGenerations();
        return true;
    }

    void offerUri(const UriEntry& entry) {
        UriGroupBest& best = uriGroups_[entry.group];
        if (best.stamp != generation_) {
            best = UriGroupBest{generation_, &entry};
            matchedUriGroups_.push_back(entry.group);
        } else if (uriBeats(entry, *best.entry)) {
            best.entry = &entry;
        }
    }

    // The best URI of a group that matched, else null.
    const UriEntry* uriGroupBest(int32_t slot) const {
        const UriGroupBest& best = uriGroups_[static_cast<size_t>(slot)];
        return best.stamp == generation_ ? best.entry : nullptr;
    }

    const std::vector<uint32_t>& matchedUriGroups() const { return matchedUriGroups_; }

    const VhostGroupMatch& vhostGroupMatch(const RouteIndex& index, int32_t slot, const char* host, int port) {
        VhostGroupMatch& match = vhostGroups_[static_cast<size_t>(slot)];
        if (match.stamp == generation_) return match;
        match = VhostGroupMatch{generation_, false, 0, 0};
        match.matched =
            orvaneVhostMatch(index.vhostGroups[static_cast<size_t>(slot)], host, port, &match.score, &match.exact) != 0;
        return match;
    }

    void addCandidates(const std::vector<uint32_t>& places) {
        for (uint32_t place : places) {
            uint64_t& word = candidates_[place / 64];
            if (word == 0) candidateWords_.push_back(place / 64);
            word |= uint64_t{1} << (place % 64);
        }
    }

    // visit(place) for every candidate in route-list order while it returns
    // true.  Only the words that hold candidates are looked at, so the cost
    // follows the number of candidates, not of routes.
    template <class Visit>
    void forEachCandidate(Visit&& visit) {
        if (candidateWords_.size() > 1) std::sort(candidateWords_.begin(), candidateWords_.end());
        for (const uint32_t word : candidateWords_) {
            for (uint64_t bits = candidates_[word]; bits; bits &= bits - 1) {
                const uint32_t place = word * 64 + static_cast<uint32_t>(std::countr_zero(bits));
                if (!visit(place)) return;
            }
        }
    }

private:
    void restartGenerations() {
        for (UriGroupBest& slot : uriGroups_) slot.stamp = 0;
        for (VhostGroupMatch& slot : vhostGroups_) slot.stamp = 0;
        generation_ = 1;
    }

    uint32_t generation_ = 0;
    std::vector<UriGroupBest> uriGroups_;
    std::vector<VhostGroupMatch> vhostGroups_;
    std::vector<uint32_t> matchedUriGroups_;
    std::vector<uint64_t> candidates_;      // one bit per place in the route list
    std::vector<uint32_t> candidateWords_;  // the words of candidates_ that are not zero
};

RouteScratch& threadScratch() {
    thread_local RouteScratch scratch;
    return scratch;
}

// Finds every group's best URI for the path and marks the routes that can
// match: those of the groups that matched and those naming no URI group.
void collectCandidates(const RouteIndex& index, const MatchPath& path, RouteScratch& scratch) {
    index.uris.forEachMatch(path, [&](const UriEntry& entry) {
        OV_LOG_TRACE(
            "ov_common: orvaneUriMatch: Found a match '%s' to '%s' in UriGroup: %s with score %d, exact match %d",
            logText(uriGetName(entry.uri)), path.text, logText(uriGroupGetName(index.uriGroups[entry.group].group)),
            entry.score, entry.exact);
        scratch.offerUri(entry);
    });
    for (uint32_t slot : scratch.matchedUriGroups()) scratch.addCandidates(index.uriGroups[slot].routes);
    scratch.addCandidates(index.routesForAnyUri);
}

// What the route scores, or false when its virtual-host group does not
// match.  Its URI group, if any, is known to have matched.
bool scoreRoute(const RouteIndex& index, RouteScratch& scratch, const IndexedRoute& route, const char* host, int port,
                RouteScore& score) {
    score = RouteScore{};
    if (route.vhostSlot != ANY_GROUP) {
        const VhostGroupMatch& vhost = scratch.vhostGroupMatch(index, route.vhostSlot, host, port);
        if (!vhost.matched) return false;
        score.score = vhost.score;
        score.exact = vhost.exact;
    }
    if (route.uriSlot != ANY_GROUP) {
        const UriEntry* best = scratch.uriGroupBest(route.uriSlot);
        score.score += best->score;
        score.exact += best->exact;
        score.affinityCookie = uriGetAffinityCookie(best->uri);
        score.affinityURL = uriGetAffinityURL(best->uri);
    }
    return true;
}

}  // namespace

RouteIndex* routeIndexCreate(Config* config) {
    try {
        auto index = std::make_unique<RouteIndex>();
        index->config = config;
        IndexBuilder builder(*index);
        ListElement* iter = nullptr;
        for (Route* route = configGetFirstRoute(config, &iter); route; route = configGetNextRoute(config, &iter))
            builder.addRoute(route);
        return index.release();
    } catch (const std::bad_alloc&) {
        OV_LOG_ERROR("ov_route_index: routeIndexCreate: Failed to index the routes");
        return nullptr;
    }
}

void routeIndexDestroy(RouteIndex* index) { delete index; }

// Matching never fails for lack of memory: without room for its working
// state a request walks every route instead.
RouteChoice routeIndexFind(const RouteIndex* index, const char* host, int port, const MatchPath& path) {
    RouteScratch& scratch = threadScratch();
    if (!scratch.begin(*index)) return routeScanFind(index->config, host, port, path);
    collectCandidates(*index, path, scratch);
    RouteRanking ranking;
    RouteScore score;
    scratch.forEachCandidate([&](uint32_t place) {
        const IndexedRoute& route = index->routes[place];
        return !scoreRoute(*index, scratch, route, host, port, score) || ranking.offer(route.route, score);
    });
    return ranking.result();
}

bool routeIndexMatchesAny(const RouteIndex* index, const char* host, int port, const MatchPath& path) {
    RouteScratch& scratch = threadScratch();
    if (!scratch.begin(*index)) return routeScanMatchesAny(index->config, host, port, path);
    collectCandidates(*index, path, scratch);
    bool found = false;
    RouteScore score;
    scratch.forEachCandidate([&](uint32_t place) {
        found = scoreRoute(*index, scratch, index->routes[place], host, port, score);
        return !found;
    });
    return found;
}
