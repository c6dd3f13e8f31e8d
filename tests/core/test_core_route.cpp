// Route matching through the core's own entry points, with configurations
// loaded from files the way the plug-in starts.
#include <gtest/gtest.h>

#include <string>

#include "core_config.h"
#include "lib_mpool.h"
#include "log_capture.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_server_group.h"
#include "test_host.h"

namespace {

// Gives the groups consecutive ports from 9001, so six names end at 9006. No server is started on
// them, since these tests stop at the choice of the group.
std::string groups(std::initializer_list<const char*> names) {
    std::string xml;
    int port = 9001;
    for (const char* name : names) xml += serverGroupXml(name, {port++});
    return xml;
}

// The order of the routes matters: same1 and same2 have identical patterns and hosts, so their
// position alone decides between them. The star route would catch otherwise unmatched requests if
// a lone * could match. %COMPAT% is a placeholder and has to be filled in by routesXml before the
// text is loaded.
const std::string ROUTES_XML =
    "<Config RefreshInterval=\"-1\" VHostMatchingCompat=\"%COMPAT%\">\n"
    "<VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
    "<VirtualHostGroup Name=\"shop80\"><VirtualHost Name=\"shop.example:80\"/></VirtualHostGroup>\n"
    "<UriGroup Name=\"app\"><Uri Name=\"/app/*\"/></UriGroup>\n"
    "<UriGroup Name=\"appx\"><Uri Name=\"/app/x/*\"/></UriGroup>\n"
    "<UriGroup Name=\"same1\"><Uri Name=\"/same/*\"/></UriGroup>\n"
    "<UriGroup Name=\"same2\"><Uri Name=\"/same/*\"/></UriGroup>\n"
    "<UriGroup Name=\"shop\"><Uri Name=\"/shop/*\"/></UriGroup>\n"
    "<UriGroup Name=\"star\"><Uri Name=\"*\"/></UriGroup>\n" +
    groups({"g_app", "g_appx", "g_first", "g_second", "g_shop", "g_star"}) +
    "<Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerGroup=\"g_app\"/>\n"
    "<Route VirtualHostGroup=\"any\" UriGroup=\"appx\" ServerGroup=\"g_appx\"/>\n"
    "<Route VirtualHostGroup=\"any\" UriGroup=\"same1\" ServerGroup=\"g_first\"/>\n"
    "<Route VirtualHostGroup=\"any\" UriGroup=\"same2\" ServerGroup=\"g_second\"/>\n"
    "<Route VirtualHostGroup=\"shop80\" UriGroup=\"shop\" ServerGroup=\"g_shop\"/>\n"
    "<Route VirtualHostGroup=\"any\" UriGroup=\"star\" ServerGroup=\"g_star\"/>\n"
    "</Config>\n";

std::string routesXml(bool physicalPort) {
    std::string xml = ROUTES_XML;
    // The 8 is the length of %COMPAT%. The replacement works on a copy, so the template keeps its
    // placeholder for the next call; if the placeholder were absent, replace would throw
    // std::out_of_range.
    xml.replace(xml.find("%COMPAT%"), 8, physicalPort ? "true" : "false");
    return xml;
}

// The group name stays empty unless the search succeeded, which is why the cases that are not
// handled expect "".
struct RouteResult {
    int rc;
    std::string group;
};

// orvaneFindServerGroup on a request record of the core's own.
RouteResult findGroup(const BrowserRequest& b) {
    RequestInfo info;
    requestInfoInit(&info);
    info.pool = mpoolCreate();
    info.hostname = b.hostname;
    info.port = b.port;
    info.logicalPort = b.logicalPort;
    // Points into the caller's string without copying it, so the BrowserRequest must outlive the
    // search.
    info.uri = b.uri.c_str();
    OVRequest request;
    requestInit(&request);
    request.requestInfo = &info;
    // The configuration is held for the whole search and must be released once afterwards, as a
    // request would do.
    request.config = orvaneGetConfig();
    RouteResult result{orvaneFindServerGroup(&request), ""};
    // The name is copied into the result before the configuration is released, because the server
    // group belongs to that configuration.
    if (result.rc == OV_OK) result.group = serverGroupGetName(request.serverGroup);
    orvaneReleaseConfig(request.config);
    mpoolDestroy(info.pool);
    return result;
}

// One request and the answers expected from both entry points. The physical and logical ports
// differ in the port cases, so the outcome shows which of them was compared.
struct RouteCase {
    const char* name;
    // Selects the configuration the case runs under. For shop.example with physical port 80 and
    // logical port 8080, the route on port 80 matches when this is true and does not when it is
    // false.
    bool physicalPortMatching;
    const char* host;
    int physicalPort;
    int logicalPort;
    const char* uri;
    int rc;             // orvaneFindServerGroup
    const char* group;  // the group it picks
    int shouldHandle;   // orvaneShouldHandleRequest
};

class CoreRoute : public ::testing::Test {
protected:
    CoreConfig file;
    LogCapture capture{LOG_ERROR};
};

TEST_F(CoreRoute, PicksTheMostSpecificRoute) {
    const RouteCase cases[] = {
        {"more specific URI wins", false, "h", 80, 80, "/app/x/y", OV_OK, "g_appx", OV_OK},
        {"less specific URI", false, "h", 80, 80, "/app/z", OV_OK, "g_app", OV_OK},
        {"path parameters ignored", false, "h", 80, 80, "/app/y;jsessionid=abc:c1", OV_OK, "g_app", OV_OK},
        {"/app/x/* brings /app/x", false, "h", 80, 80, "/app/x;jsessionid=abc:c1", OV_OK, "g_appx", OV_OK},
        {"/app/* brings /app", false, "h", 80, 80, "/app", OV_OK, "g_app", OV_OK},
        {"path parameters ignored deeper", false, "h", 80, 80, "/app/x/p;jsessionid=a", OV_OK, "g_appx", OV_OK},
        {"equal scores: later in the file", false, "h", 80, 80, "/same/thing", OV_OK, "g_second", OV_OK},
        {"literal host and logical port", false, "SHOP.example", 8080, 80, "/shop/a", OV_OK, "g_shop", OV_OK},
        {"logical port differs", false, "shop.example", 80, 8080, "/shop/a", OV_NOT_HANDLED, "", OV_NOT_HANDLED},
        {"physical port used when asked", true, "shop.example", 80, 8080, "/shop/a", OV_OK, "g_shop", OV_OK},
        {"physical port differs", true, "shop.example", 8080, 80, "/shop/a", OV_NOT_HANDLED, "", OV_NOT_HANDLED},
        {"other host on *:*", false, "elsewhere", 81, 81, "/app/q", OV_OK, "g_app", OV_OK},
        {"lone * URI never matches", false, "h", 80, 80, "/nothing/here", OV_NOT_HANDLED, "", OV_NOT_HANDLED},
        {"prefix without slash", false, "h", 80, 80, "/application", OV_NOT_HANDLED, "", OV_NOT_HANDLED},
    };
    // Loads the file once per port mode and runs the cases written for that mode, so a case is not
    // repeated under the other setting.
    for (bool physical : {false, true}) {
        ASSERT_EQ(file.init(routesXml(physical)), OV_OK);
        capture.clear();  // the start-up banner
        for (const RouteCase& c : cases) {
            if (c.physicalPortMatching != physical) continue;
            BrowserRequest b;
            b.hostname = c.host;
            b.port = c.physicalPort;
            b.logicalPort = c.logicalPort;
            b.uri = c.uri;
            const RouteResult r = findGroup(b);
            EXPECT_EQ(r.rc, c.rc) << c.name;
            EXPECT_EQ(r.group, c.group) << c.name;
            // The early test has to agree with the full search: a request it turned away would not
            // be handled, and one it accepted wrongly would fail later.
            EXPECT_EQ(TestHost::shouldHandle(b), c.shouldHandle) << c.name;
        }
    }
    // A request that matches no route is an ordinary outcome, so even the unmatched cases must
    // leave nothing at error level.
    for (const std::string& line : capture.lines()) ADD_FAILURE() << "unexpected error: " << line;
}

TEST_F(CoreRoute, RoutesWithoutGroups) {
    // A route with neither a host nor a URI group accepts every request for
    // the early test but scores nothing, so no server group is chosen.
    ASSERT_EQ(file.init("<Config RefreshInterval=\"-1\">" + serverGroupXml("g", {9001}) +
                        "<Route ServerGroup=\"g\"/></Config>"),
              OV_OK);
    BrowserRequest b;
    b.uri = "/anything";
    EXPECT_EQ(TestHost::shouldHandle(b), OV_OK);
    // The same request that passed the early test finds no group here, so acceptance by
    // shouldHandle does not guarantee that a server group will be found.
    EXPECT_EQ(findGroup(b).rc, OV_NOT_HANDLED);

    // A winning route without a server group is a bad request.
    ASSERT_EQ(file.init("<Config RefreshInterval=\"-1\">"
                        "<UriGroup Name=\"u\"><Uri Name=\"/orphan/*\"/></UriGroup>" +
                        serverGroupXml("g", {9001}) + "<Route UriGroup=\"u\"/></Config>"),
              OV_OK);
    b.uri = "/orphan/x";
    // The URI matches, so this route wins, and the missing group surfaces as OV_BAD_REQUEST.
    // OV_NOT_HANDLED is kept for requests that no route won.
    EXPECT_EQ(findGroup(b).rc, OV_BAD_REQUEST);
    EXPECT_TRUE(capture.contains("ov_common: orvaneFindServerGroup: Failed to get the server group"));
}

// The virtual host names localhost explicitly instead of using a wildcard, so the route can match
// only if the null name is replaced by localhost.
TEST_F(CoreRoute, NullHostnameIsLocalhost) {
    ASSERT_EQ(file.init("<Config RefreshInterval=\"-1\">"
                        "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"localhost:80\"/></VirtualHostGroup>"
                        "<UriGroup Name=\"u\"><Uri Name=\"/x/*\"/></UriGroup>" +
                        serverGroupXml("g", {9001}) +
                        "<Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"g\"/></Config>"),
              OV_OK);
    BrowserRequest b;
    b.hostname = nullptr;
    b.uri = "/x/y";
    EXPECT_EQ(TestHost::shouldHandle(b), OV_OK);
}

}  // namespace
