// The route index built at load against the walk over every route: on
// many random configurations, loaded from files the way the plug-in starts,
// both must choose the same route with the same scores and affinity names
// for every request.  Then the tie-breaks by name, and the promise that a
// virtual-host group is matched once per request whatever the number of
// routes that use it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_config.h"
#include "lib_mpool.h"
#include "log_capture.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_route_index.h"
#include "ov_route_path.h"
#include "ov_route_scan.h"
#include "ov_server_group.h"
#include "readable_name.h"

namespace {

// ---- Random configurations --------------------------------------------------

// Small alphabets, so that patterns of different groups overlap, share
// prefixes and texts, and tie.
const std::vector<std::string> HOST_NAMES = {"a.example", "A.Example", "b.example", "*.example", "a.*",
                                             "*",         "*a*",       "[::1]",     "ab"};
const std::vector<std::string> HOST_PORTS = {"", ":80", ":8080", ":*"};
// An entry listed twice is drawn twice as often: "/" and "*" each come up in 2 of 10 draws. The
// last entry is a backslash followed by a star, which puts escaped stars among the wildcards.
const std::vector<std::string> URI_TOKENS = {"/", "/", "a", "b", "ab", "c", ".jsp", "*", "*", "\\*"};
// Request paths may hold a plain star too, so an escaped star in a pattern has something to meet.
const std::vector<std::string> PATH_TOKENS = {"/", "/", "a", "b", "ab", "c", ".jsp", "*"};
// The items are pointers and not strings because a request may come without a host, which differs
// from an empty one.
const std::vector<const char*> REQUEST_HOSTS = {"a.example", "A.EXAMPLE", "b.example", "c.example", "::1",
                                                "xa",        "ab",        "",          nullptr};
// Port 81 appears by number in no pattern, so it exercises the patterns that name no port or any
// port.
const std::vector<int> REQUEST_PORTS = {80, 8080, 81};
constexpr int SERVER_GROUPS = 3;

class Random {
public:
    // The whole sequence follows from the seed, so a seed printed by a failing test brings back
    // its configuration and requests, provided the order of the draws and the standard library
    // stay the same.
    explicit Random(uint32_t seed) : engine_(seed) {}
    // The bounds of the distribution are inclusive, hence n - 1. The argument must be at least 1;
    // with 0 the range would run from 0 to -1, which the distribution does not allow.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }
    // For 10 percent the draws 0 to 9 out of 0 to 99 count as a hit.
    bool chance(int percent) { return below(100) < percent; }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        // Returns a reference into the list, so the list must not be empty and has to outlive the
        // use of the result.
        return items[static_cast<size_t>(below(static_cast<int>(items.size())))];
    }

private:
    std::mt19937 engine_;
};

// Both limits are included: with 1 and 5, below(5) gives 0 to 4 and so one to five tokens. A least
// of 0 can give an empty text.
std::string joinTokens(Random& random, const std::vector<std::string>& tokens, int least, int most) {
    std::string text;
    for (int n = least + random.below(most - least + 1); n > 0; --n) text += random.pick(tokens);
    return text;
}

// Builds a configuration whose references always resolve: routes pick group numbers below the
// counts drawn earlier. Adding, removing or reordering a draw changes what every seed produces,
// here and in the requests drawn afterwards from the same generator.
std::string randomConfigXml(Random& random) {
    std::ostringstream xml;
    xml << "<Config RefreshInterval=\"-1\">\n";
    const int vhostGroups = 1 + random.below(4);
    for (int g = 0; g < vhostGroups; ++g) {
        xml << "<VirtualHostGroup Name=\"v" << g << "\">";
        // Zero to three hosts, so a group may be empty and a route using it has no host to match.
        for (int n = random.below(4); n > 0; --n)
            xml << "<VirtualHost Name=\"" << random.pick(HOST_NAMES) << random.pick(HOST_PORTS) << "\"/>";
        xml << "</VirtualHostGroup>\n";
    }
    const int uriGroups = 1 + random.below(8);
    // Counts on across the groups, so each URI has an affinity cookie of its own: c1, c2 and so
    // on. The name in a result then shows which URI was matched, and not merely which route.
    int cookie = 0;
    for (int g = 0; g < uriGroups; ++g) {
        xml << "<UriGroup Name=\"u" << g << "\">";
        for (int n = random.below(5); n > 0; --n)
            xml << "<Uri Name=\"" << joinTokens(random, URI_TOKENS, 1, 5) << "\" AffinityCookie=\"c" << ++cookie
                << "\"/>";
        xml << "</UriGroup>\n";
    }
    // The server groups are the same in each configuration, on ports 9001 to 9003; they serve as
    // targets for the routes and add no variety themselves.
    for (int g = 0; g < SERVER_GROUPS; ++g) xml << serverGroupXml("g" + std::to_string(g), {9001 + g});
    for (int r = 1 + random.below(12); r > 0; --r) {
        xml << "<Route";
        // About one route in ten leaves this attribute out, so both searches also have to agree on
        // routes that lack a virtual-host group.
        if (!random.chance(10)) xml << " VirtualHostGroup=\"v" << random.below(vhostGroups) << "\"";
        if (!random.chance(10)) xml << " UriGroup=\"u" << random.below(uriGroups) << "\"";
        // The missing server groups are what gives the search its third outcome; without them the
        // differential test could not reach its minimum count for it.
        if (!random.chance(5)) xml << " ServerGroup=\"g" << random.below(SERVER_GROUPS) << "\"";
        xml << "/>\n";
    }
    xml << "</Config>\n";
    return xml.str();
}

struct RandomRequest {
    const char* host;
    int port;
    std::string path;
    bool hasPath;

    // Points into the path of this object, so the result is valid while the request lives and its
    // path is not changed. Null stands for a request without a URI, which is not the same as an
    // empty one.
    const char* uri() const { return hasPath ? path.c_str() : nullptr; }
};

RandomRequest randomRequest(Random& random) {
    // Braces evaluate their items from left to right, which fixes the order of the draws. About 2
    // in 100 requests come without a path.
    RandomRequest request{random.pick(REQUEST_HOSTS), random.pick(REQUEST_PORTS), joinTokens(random, PATH_TOKENS, 0, 7),
                          !random.chance(2)};
    // The suffix is drawn and added even when the request has no path, where uri() hides it.
    if (random.chance(20)) request.path += ";jsessionid=abc:c1";
    return request;
}

// A missing host or path is printed as (null), and an empty path as a pair of quotes, so a failure
// report keeps the two apart.
std::string describe(const RandomRequest& request) {
    return std::string("host=") + (request.host ? request.host : "(null)") + " port=" + std::to_string(request.port) +
           " uri=" + (request.hasPath ? "'" + request.path + "'" : "(null)");
}

std::string describe(const RouteChoice& choice) {
    // Indexed by the numeric value of the outcome, so the texts must stay in the order of the
    // RouteOutcome enumerators.
    static const char* const outcomes[] = {"found", "not handled", "no server group"};
    std::ostringstream text;
    // The address is printed because the comparison is by identity: two routes that look alike
    // still count as different.
    text << outcomes[static_cast<int>(choice.outcome)] << " route=" << static_cast<const void*>(choice.route)
         << " score=" << choice.score.score << " exact=" << choice.score.exact
         << " cookie=" << (choice.score.affinityCookie ? choice.score.affinityCookie : "(null)");
    return text.str();
}

// The route and the affinity names are compared as pointers and not as texts. This works because
// both searches read the same loaded configuration, and it is stricter: equal names taken from two
// different URIs would be reported.
bool sameChoice(const RouteChoice& a, const RouteChoice& b) {
    return a.outcome == b.outcome && a.route == b.route && a.score.score == b.score.score &&
           a.score.exact == b.score.exact && a.score.affinityCookie == b.score.affinityCookie &&
           a.score.affinityURL == b.score.affinityURL;
}

// Holds the current configuration for as long as a check looks at it.
class CurrentConfig {
public:
    CurrentConfig() : config_(orvaneGetConfig()) {}
    ~CurrentConfig() { orvaneReleaseConfig(config_); }
    // A copy would release the same configuration a second time.
    CurrentConfig(const CurrentConfig&) = delete;
    CurrentConfig& operator=(const CurrentConfig&) = delete;
    // The pointer is lent and must not be used after this object is gone.
    Config* get() const { return config_; }

private:
    Config* config_;
};

class RouteIndexDifferential : public ::testing::Test {
protected:
    // Loads configurations from seed on and compares every request; counts
    // the outcomes seen so that the comparison is known to cover them all.
    void compareConfigurations(uint32_t firstSeed, int configurations, int requestsEach) {
        // Each configuration starts a fresh generator, so a failing seed can be run alone by
        // passing it as the first seed with a count of 1.
        for (uint32_t seed = firstSeed; seed < firstSeed + static_cast<uint32_t>(configurations); ++seed) {
            Random random(seed);
            const std::string xml = randomConfigXml(random);
            // The ASSERT macros leave just this function, so the caller still goes on to its own
            // checks after a failure here.
            ASSERT_EQ(file.init(xml), OV_OK) << "seed " << seed << "\n" << xml;
            // Taken after init so that it refers to the configuration just loaded, and given back
            // at the end of the pass, before the next one is loaded.
            CurrentConfig config;
            ASSERT_NE(config.get()->routeIndex, nullptr) << "seed " << seed;
            for (int n = 0; n < requestsEach; ++n) {
                const RandomRequest request = randomRequest(random);
                // One prepared path serves both searches, so a difference between them cannot come
                // from the way the path was prepared.
                const MatchPath path(request.uri());
                const RouteChoice scanned = routeScanFind(config.get(), request.host, request.port, path);
                const RouteChoice indexed = routeIndexFind(config.get()->routeIndex, request.host, request.port, path);
                ASSERT_TRUE(sameChoice(indexed, scanned))
                    << "seed " << seed << ", " << describe(request) << "\nindexed: " << describe(indexed)
                    << "\nscanned: " << describe(scanned) << "\n"
                    << xml;
                // The shorter question, whether any route matches at all, has its own pair of
                // functions and is checked with the same request.
                const bool anyScanned = routeScanMatchesAny(config.get(), request.host, request.port, path);
                ASSERT_EQ(routeIndexMatchesAny(config.get()->routeIndex, request.host, request.port, path), anyScanned)
                    << "seed " << seed << ", " << describe(request) << "\n"
                    << xml;
                ++outcomes[static_cast<int>(scanned.outcome)];
                if (anyScanned) ++anyMatches;
            }
        }
    }

    CoreConfig file;
    LogCapture capture{LOG_ERROR};
    // One counter per outcome, addressed by the enumerator's numeric value; a further outcome
    // would need a further place here.
    int outcomes[3] = {0, 0, 0};
    int anyMatches = 0;
};

TEST_F(RouteIndexDifferential, ChoosesWhatTheWalkOverEveryRouteChooses) {
    // 400 configurations with 250 requests each make 100,000 comparisons. The minimum counts below
    // fail if a change to the generator makes one of the outcomes rare, since agreement would then
    // prove little.
    compareConfigurations(1, 400, 250);
    EXPECT_GT(outcomes[static_cast<int>(RouteOutcome::Found)], 1000);
    EXPECT_GT(outcomes[static_cast<int>(RouteOutcome::NotHandled)], 1000);
    EXPECT_GT(outcomes[static_cast<int>(RouteOutcome::NoServerGroup)], 50);
    // Strictly greater, so some requests must match a route and still not end as found.
    EXPECT_GT(anyMatches, outcomes[static_cast<int>(RouteOutcome::Found)]);
}

// The same with every trace line formatted: the index's own lines must cope
// with every group and text it meets.
TEST_F(RouteIndexDifferential, AgreesWithTracing) {
    LogCapture tracing(LOG_TRACE);
    // Seeds 5000 to 5019, apart from the 1 to 400 used above, with 1,000 requests in total.
    compareConfigurations(5000, 20, 50);
    // Makes sure that trace lines were really written; otherwise the test would repeat the
    // previous one on a smaller scale.
    EXPECT_GT(tracing.count("ov_common: orvaneUriMatch: Found a match"), 0);
}

// Request threads share one index; each keeps its working state apart.
TEST_F(RouteIndexDifferential, ThreadsShareOneIndex) {
    Random configRandom(7);
    ASSERT_EQ(file.init(randomConfigXml(configRandom)), OV_OK);
    // Held by the main thread until the workers have been joined, because they borrow the
    // configuration and its index through this object.
    CurrentConfig config;
    std::atomic<int> compared{0};
    std::atomic<int> differing{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        // The loop variable is captured by value because it changes while the thread is starting;
        // the rest is shared by reference and outlives the join.
        threads.emplace_back([&, t] {
            // Each thread has its own generator, with seeds 100 to 103, because drawing from one
            // changes its state.
            Random random(100 + t);
            for (int n = 0; n < 3000; ++n) {
                const RandomRequest request = randomRequest(random);
                const MatchPath path(request.uri());
                const RouteChoice scanned = routeScanFind(config.get(), request.host, request.port, path);
                const RouteChoice indexed = routeIndexFind(config.get()->routeIndex, request.host, request.port, path);
                if (!sameChoice(indexed, scanned)) ++differing;
                ++compared;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Shows that each thread finished its loop; zero differences would mean nothing if no request
    // had been compared.
    EXPECT_EQ(compared.load(), 4 * 3000);
    EXPECT_EQ(differing.load(), 0);
}

// ---- Tie-breaks by name -------------------------------------------------------

struct TieCase {
    const char* name;
    std::string routesXml;  // groups and routes, in file order
    const char* uri;
    // The group and the cookie below are checked for OV_OK alone, so the refused case leaves them
    // empty.
    int rc;
    const char* group;   // chosen server group
    const char* cookie;  // its affinity cookie
};

void PrintTo(const TieCase& c, std::ostream* os) { *os << c.name; }

// Keeps the URIs in the given order and allows the same pattern twice, which the cases on ties
// within a group depend on.
std::string uriGroup(const char* name, std::initializer_list<std::pair<const char*, const char*>> uris) {
    std::string xml = std::string("<UriGroup Name=\"") + name + "\">";
    for (const auto& [pattern, cookie] : uris)
        xml += std::string("<Uri Name=\"") + pattern + "\" AffinityCookie=\"" + cookie + "\"/>";
    return xml + "</UriGroup>\n";
}

// Each route uses the group "any", which the test itself defines. A null server group leaves the
// attribute out altogether, where an empty text would write an empty name.
std::string route(const char* uriGroupName, const char* serverGroup) {
    std::string xml = std::string("<Route VirtualHostGroup=\"any\" UriGroup=\"") + uriGroupName + "\"";
    if (serverGroup) xml += std::string(" ServerGroup=\"") + serverGroup + "\"";
    return xml + "/>\n";
}

const TieCase TIE_CASES[] = {
    {"equal scores, more exact characters wins over the later route",
     uriGroup("prefix", {{"/ac*", "p"}}) + uriGroup("inner", {{"/a*c", "i"}}) + route("prefix", "g1") +
         route("inner", "g2"),
     "/ac", OV_OK, "g1", "p"},
    {"equal scores and exact counts, the later route wins across exact and prefix patterns",
     uriGroup("prefix", {{"/a/b*", "p"}}) + uriGroup("exact", {{"/a/b", "e"}}) + route("exact", "g1") +
         route("prefix", "g2"),
     "/a/b", OV_OK, "g2", "p"},
    {"equal scores and exact counts, the later route wins across suffix patterns",
     uriGroup("jsp", {{"*.jsp", "j"}}) + uriGroup("js", {{"*p.js*", "s"}}) + route("jsp", "g1") + route("js", "g2"),
     "/p.jsp", OV_OK, "g2", "s"},
    {"within a group, the first of two equal URIs gives the affinity names",
     uriGroup("twice", {{"/s/*", "first"}, {"/s/*", "second"}}) + route("twice", "g1"), "/s/x", OV_OK, "g1", "first"},
    {"within a group, the first of two equal suffix URIs gives the affinity names",
     uriGroup("suffixes", {{"*.jsp", "jsp"}, {"*p.js*", "js"}}) + route("suffixes", "g1"), "/p.jsp", OV_OK, "g1",
     "jsp"},
    {"within a group, the higher score wins over the earlier URI",
     uriGroup("mixed", {{"/s/*", "short"}, {"/s/x/*", "long"}}) + route("mixed", "g1"), "/s/x/y", OV_OK, "g1", "long"},
    {"a leader without a server group ends the search before a better route",
     uriGroup("long", {{"/long/path/*", "l"}}) + uriGroup("short", {{"/long/*", "s"}}) + route("long", "g1") +
         route("short", nullptr),
     "/long/path/x", OV_BAD_REQUEST, "", ""},
    {"a route without a server group that never leads does no harm",
     uriGroup("long", {{"/long/path/*", "l"}}) + uriGroup("short", {{"/long/*", "s"}}) + route("short", nullptr) +
         route("long", "g1"),
     "/long/path/x", OV_OK, "g1", "l"},
};

class RouteTieBreak : public ::testing::TestWithParam<TieCase> {
protected:
    CoreConfig file;
    LogCapture capture{LOG_ERROR};
};

TEST_P(RouteTieBreak, ChoosesTheRouteTheRulesName) {
    const TieCase& c = GetParam();
    // A refused configuration ends the test here, before the pool and the configuration are
    // acquired, so nothing is left to give back.
    ASSERT_EQ(file.init("<Config RefreshInterval=\"-1\">\n"
                        "<VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n" +
                        serverGroupXml("g1", {9001}) + serverGroupXml("g2", {9002}) + c.routesXml + "</Config>\n"),
              OV_OK);
    RequestInfo info;
    requestInfoInit(&info);
    info.pool = mpoolCreate();
    info.hostname = "h";
    info.port = info.logicalPort = 80;
    info.uri = c.uri;
    OVRequest request;
    requestInit(&request);
    request.requestInfo = &info;
    request.config = orvaneGetConfig();
    const int rc = orvaneFindServerGroup(&request);
    EXPECT_EQ(rc, c.rc);
    // After a refusal the request has no chosen group to look at, so just the return code is
    // compared.
    if (rc == OV_OK) {
        EXPECT_STREQ(serverGroupGetName(request.serverGroup), c.group);
        EXPECT_STREQ(request.affinityCookie, c.cookie);
    }
    // Given back after the names have been compared, because the request's server group was found
    // through this configuration.
    orvaneReleaseConfig(request.config);
    mpoolDestroy(info.pool);
}

INSTANTIATE_TEST_SUITE_P(Cases, RouteTieBreak, ::testing::ValuesIn(TIE_CASES), ReadableName());

// ---- One match per virtual-host group and request -----------------------------

TEST(RouteVhostGroups, EachGroupIsMatchedOncePerRequest) {
    CoreConfig file;
    std::string xml =
        "<Config RefreshInterval=\"-1\">\n"
        "<VirtualHostGroup Name=\"shared\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
        "<VirtualHostGroup Name=\"elsewhere\"><VirtualHost Name=\"other.example:80\"/></VirtualHostGroup>\n"
        "<UriGroup Name=\"jsp\"><Uri Name=\"*.jsp\"/></UriGroup>\n"
        "<UriGroup Name=\"unrelated\"><Uri Name=\"/unrelated/*\"/></UriGroup>\n" +
        serverGroupXml("g1", {9001});
    // Five separate URI groups hold the same pattern, so the five routes tie on the path and share
    // one virtual-host group.
    for (int r = 0; r < 5; ++r) {
        xml += "<UriGroup Name=\"app" + std::to_string(r) + "\"><Uri Name=\"/app/*\"/></UriGroup>\n";
        xml += "<Route VirtualHostGroup=\"shared\" UriGroup=\"app" + std::to_string(r) + "\" ServerGroup=\"g1\"/>\n";
    }
    xml +=
        "<Route VirtualHostGroup=\"shared\" UriGroup=\"jsp\" ServerGroup=\"g1\"/>\n"
        "<Route VirtualHostGroup=\"elsewhere\" UriGroup=\"unrelated\" ServerGroup=\"g1\"/>\n"
        "</Config>\n";
    ASSERT_EQ(file.init(xml), OV_OK);

    // Created after the configuration is loaded, so trace lines written during the load cannot
    // enter the counts.
    LogCapture capture(LOG_TRACE);
    RequestInfo info;
    requestInfoInit(&info);
    info.pool = mpoolCreate();
    info.hostname = "www.example";
    info.port = info.logicalPort = 80;
    info.uri = "/app/page.jsp";
    OVRequest request;
    requestInit(&request);
    request.requestInfo = &info;
    request.config = orvaneGetConfig();
    EXPECT_EQ(orvaneFindServerGroup(&request), OV_OK);
    orvaneReleaseConfig(request.config);
    mpoolDestroy(info.pool);

    // Six routes match through "shared"; the route of "elsewhere" cannot
    // match the path, so its group is never looked at.
    EXPECT_EQ(capture.count("ov_common: orvaneVhostMatch: Comparing '*:-1' to 'www.example:80' in VhostGroup: shared"),
              1);
    EXPECT_EQ(capture.count("VhostGroup: elsewhere"), 0);
    // The "*.jsp" route, first in the list, leads until the first "/app/*" one.
    EXPECT_EQ(capture.count("ov_common: orvaneFindServerGroup: Setting the server group: g1; curScore"), 2);
}

}  // namespace
