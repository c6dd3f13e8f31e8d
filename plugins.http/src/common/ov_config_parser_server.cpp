// Server groups, their servers, cluster address, primary and backup lists,
// and the servers' transports.
#include "ov_config.h"
#include "ov_config_parser.h"
#include "ov_config_parser_attribute.h"
#include "ov_config_parser_internal.h"
#include "ov_config_parser_number.h"
#include "ov_health_check_config.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_server.h"
#include "ov_server_drain.h"
#include "ov_server_group.h"
#include "ov_server_slow_start.h"
#include "ov_transport.h"

namespace {

using attribute::flag;
using attribute::number;
using attribute::text;
using attribute::unlessFalse;

// KiB in the file, bytes in the group.
int setPostBufferSizeKiB(ServerGroup* group, int32_t kib) { return serverGroupSetPostBufferSize(group, kib * 1024); }

// The spellings LoadBalance accepts, each with the scheme it selects. The table is passed to
// attribute::oneOf as a template argument, so it has to keep static storage and cannot become an
// ordinary local.
const NamedValue<int32_t> LOAD_BALANCE_SCHEMES[] = {
    {"Round Robin", LB_ROUND_ROBIN},
    {"Random", LB_RANDOM},
};

// CloneSeparator is listed here but applied by handleServerGroupStart after the whole table has
// run, so the order of the attributes in the file does not matter. PostBufferSize goes through
// setPostBufferSizeKiB: 64 in the file reaches the group as 65536.
const AttributeRule<ServerGroup> SERVER_GROUP_ATTRIBUTES[] = {
    {"Name", text<serverGroupSetName>},
    {"RetryInterval", number<serverGroupSetRetryInterval, numeric::RETRY_INTERVAL>},
    {"ServerIOTimeoutRetry", number<serverGroupSetServerIOTimeoutRetry, numeric::SERVER_IO_TIMEOUT_RETRY>},
    {"RemoveSpecialHeaders", unlessFalse<serverGroupSetRemoveSpecialHeaders>},
    {"CloneSeparatorChange", unlessFalse<serverGroupSetUseAlternateCloneSeparator>},
    {"CloneSeparator", attribute::readByHandler<ServerGroup>},  // wins over CloneSeparatorChange
    {"IgnoreAffinityRequests", unlessFalse<serverGroupSetIgnoreAffinityRequests>},
    {"LoadBalance", attribute::oneOf<serverGroupSetLoadBalance, LOAD_BALANCE_SCHEMES>},
    {"PostSizeLimit", number<serverGroupSetPostSizeLimit, numeric::POST_SIZE_LIMIT>},
    {"PostBufferSize", number<setPostBufferSizeKiB, numeric::POST_BUFFER_SIZE>},
    {"GetDWLMTable", flag<serverGroupSetDWLMTable>},
    {"SlowStart", number<serverGroupSetSlowStart, numeric::SLOW_START>},
    {"HealthCheckURI", healthCheckURIAttribute<ServerGroup>},
    {"HealthCheckInterval", healthCheckIntervalAttribute<ServerGroup>},
    {"HealthCheckRise", healthCheckRiseAttribute<ServerGroup>},
    {"HealthCheckFall", healthCheckFallAttribute<ServerGroup>},
    {"HealthCheckTimeout", healthCheckTimeoutAttribute<ServerGroup>},
};

// A weight below 0 fails the load.
const AttributeRule<Server> SERVER_ATTRIBUTES[] = {
    {"Name", text<serverSetName>},
    {"CloneID", text<serverSetCloneID>},
    {"LoadBalanceWeight", number<serverSetWLBMaxWt, numeric::LOAD_BALANCE_WEIGHT>},
    {"WaitForContinue", flag<serverSetWaitForContinue>},
    {"ExtendedHandshake", flag<serverSetUseExtendedHandshake>},
    {"ConnectTimeout", number<serverSetConnectTimeout, numeric::CONNECT_TIMEOUT>},
    {"ServerIOTimeout", number<serverSetServerIOTimeout, numeric::SERVER_IO_TIMEOUT>},
    {"MaxConnections", number<serverSetMaxConnectionsCount, numeric::MAX_CONNECTIONS>},
    {"Drain", flag<serverSetDrain>},
    {"HealthCheckURI", healthCheckURIAttribute<Server>},
    {"HealthCheckInterval", healthCheckIntervalAttribute<Server>},
    {"HealthCheckRise", healthCheckRiseAttribute<Server>},
    {"HealthCheckFall", healthCheckFallAttribute<Server>},
    {"HealthCheckTimeout", healthCheckTimeoutAttribute<Server>},
};

// Server elements inside PrimaryServers or BackupServers only name servers;
// every Name counts.
const AttributeRule<ServerGroup> PRIMARY_SERVER_NAMES[] = {
    {"Name", text<serverGroupAddPrimaryServerName>},
};
const AttributeRule<ServerGroup> BACKUP_SERVER_NAMES[] = {
    {"Name", text<serverGroupAddBackupServerName>},
};

// A port outside 1 to 65535 fails the load.
const AttributeRule<Transport> TRANSPORT_ATTRIBUTES[] = {
    {"Hostname", text<transportSetHostname>},
    {"Protocol", text<transportSetProtocol>},
    {"Port", number<transportSetPort, numeric::TRANSPORT_PORT>},
    {"ConnectionTTL", number<transportSetConnectionTTL, numeric::CONNECTION_TTL>},
};

// Session ids carry clone ids after a separator of the application
// server's choosing (Tomcat's jvmRoute follows a "."): any visible
// character that cannot be part of an id.
bool isCloneSeparator(const char* text) {
    // As an unsigned value a byte from 0x80 up compares as 128 to 255, so the upper bound below
    // turns away pieces of UTF-8 characters.
    const unsigned char c = static_cast<unsigned char>(text[0]);
    // Accepts 0x21 to 0x7e, which leaves out the space, control characters and DEL.
    const bool visible = c > ' ' && c < 0x7f;
    // The ranges are spelled out, so the answer does not depend on the locale as isalnum's would.
    const bool letterOrDigit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // text[0] is tested before text[1], so an empty value is never read past its terminator. "."
    // passes, "::" fails on its second character and "a" fails as a letter.
    return text[0] != '\0' && text[1] == '\0' && visible && !letterOrDigit;
}

// An explicit CloneSeparator takes precedence over CloneSeparatorChange,
// which only ever chose between ":" and "+".
void applyCloneSeparator(ServerGroup* group, const char* text) {
    // Null means the attribute is absent; the group then keeps the separator it already has.
    if (!text) return;
    // A group may have no name yet, and a null pointer must not reach the %s of the messages
    // below.
    const char* groupName = serverGroupGetName(group) ? serverGroupGetName(group) : "";
    if (!isCloneSeparator(text)) {
        // A bad value does not fail the load. The other attributes have been applied by now, so
        // the separator printed is the one that stays in force, CloneSeparatorChange included.
        CONFIG_LOG_WARN(
            "ov_config_parser: handleServerGroupStart: CloneSeparator '%s' of server group "
            "%s is not one printable character other than a letter or digit, using '%c'",
            text, groupName, serverGroupGetCloneSeparator(group));
        return;
    }
    // The explicit character is stored whether or not CloneSeparatorChange was given; the check
    // after it only decides if the administrator is told.
    serverGroupSetCloneSeparator(group, text[0]);
    if (serverGroupUsesAlternateCloneSeparator(group))
        CONFIG_LOG_WARN(
            "ov_config_parser: handleServerGroupStart: CloneSeparatorChange of server "
            "group %s is ignored: its CloneSeparator is '%c'",
            groupName, text[0]);
}

// Needs a current group and one of the two list flags raised; handleServerStart checks both before
// calling. The primary flag is the one tested, so anything else counts as a backup name.
int addServerNames(ConfigParser* loader, List* attributes) {
    return applyAttributes(loader, attributes, loader->serverGroup.current,
                           loader->inPrimaryServers ? PRIMARY_SERVER_NAMES : BACKUP_SERVER_NAMES);
}

// Gives the group an empty list for the names and raises the flag that makes handleServerStart
// read Server elements as mere names. The names stay in that list until resolveServerLists swaps
// them for servers at the end of Config, which lets a list name servers defined after it.
int startServerList(ConfigParser* loader, const char* handler, int (*set)(ServerGroup*, List*),
                    int32_t ConfigParser::*flag) {
    ServerGroup* group = loader->serverGroup.current;
    if (!group) {
        CONFIG_LOG_ERROR("ov_config_parser: %s: No server group for the server list", handler);
        return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    }
    List* names = listCreate();
    if (!names) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    set(group, names);
    // Raised last: after a failure above, no list counts as open.
    loader->*flag = 1;
    return 1;
}

// The start and the end of a Server element both ask this, because a Server inside a list creates
// no object and its end has nothing to add to the group.
bool inServerList(const ConfigParser* loader) { return loader->inPrimaryServers || loader->inBackupServers; }

// A server whose transport could not be resolved (with IgnoreDNSFailures
// on) is dropped at its end; true when that happened.
bool dropSkippedServer(ConfigParser* loader) {
    // The flag comes from handleTransportEnd. It is lowered here, together with discarding the
    // server, so that the next server is not dropped as well.
    if (!loader->skipServer) return false;
    loader->skipServer = 0;
    loader->server.discard(serverDestroy);
    return true;
}

// Logs the misplaced element and returns the result of configParserFail, so a handler can return
// this call directly.
int failNoGroup(ConfigParser* loader, const char* handler, const char* element) {
    CONFIG_LOG_ERROR("ov_config_parser: %s: The %s element stands outside any ServerGroup element", handler, element);
    return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
}

}  // namespace

int handleServerGroupStart(ConfigParser* loader, List* attributes) {
    if (configParserRejectNested(loader, loader->serverGroup.pending, "handleServerGroupStart", "ServerGroup"))
        return 0;
    ServerGroup* group = serverGroupCreate();
    if (!group) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    // The loader takes the group before its attributes are applied, so the early return on a bad
    // attribute leaves the group with the loader instead of losing the only pointer to it.
    loader->serverGroup.start(group);
    if (!applyAttributes(loader, attributes, group, SERVER_GROUP_ATTRIBUTES)) return 0;
    {
        // The block limits the focus to this one attribute. It has to follow applyAttributes,
        // since the explicit separator must overwrite what CloneSeparatorChange chose.
        const AttributeFocus focus(loader, "CloneSeparator");
        applyCloneSeparator(group, findAttribute(attributes, "CloneSeparator"));
    }
    // Both settings are configuration-wide and are copied into the group at its start, with
    // nonzero values turned into 1. The group gets what the configuration holds at this moment.
    serverGroupSetFailoverToNext(group, configGetFailoverToNext(loader->config) ? 1 : 0);
    serverGroupSetBusyDown(group, configGetBusyDown(loader->config) ? 1 : 0);
    return 1;
}

int handleServerGroupEnd(ConfigParser* loader) {
    if (!loader->serverGroup.pending) return 1;
    ServerGroup* group = loader->serverGroup.current;
    // Servers dropped by dropSkippedServer were never added, so a group whose servers all had
    // unresolved transports fails the load here, even with IgnoreDNSFailures on.
    if (serverGroupGetNumServers(group) == 0) {
        CONFIG_LOG_ERROR(
            "ov_config_parser: handleServerGroupEnd: Attempting to add a server group with "
            "no servers");
        return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    }
    // Both calls work on the finished group, so they wait until its last server has been added and
    // run before the configuration takes it.
    normalizeServerGroupWeights(group);
    ensureLoneServerFailover(group);
    if (!configAddServerGroup(loader->config, group)) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    // Called only once the configuration has accepted the group; on the failure path above the
    // group is still the loader's.
    loader->serverGroup.attached();
    return 1;
}

int handleServerStart(ConfigParser* loader, List* attributes) {
    // Must come before anything is created: inside PrimaryServers or BackupServers the element
    // only adds its Name to the open list, and loader->server stays untouched.
    if (inServerList(loader) && loader->serverGroup.current) return addServerNames(loader, attributes);
    if (configParserRejectNested(loader, loader->server.pending, "handleServerStart", "Server")) return 0;
    Server* server = serverCreate();
    if (!server) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    loader->server.start(server);
    return applyAttributes(loader, attributes, server, SERVER_ATTRIBUTES);
}

int handleServerEnd(ConfigParser* loader) {
    // dropSkippedServer has to run first, because it both lowers the flag and discards the server;
    // a dropped server counts as handled, not as an error.
    if (dropSkippedServer(loader) || !loader->server.pending) return 1;
    if (inServerList(loader)) return 1;
    ServerGroup* group = loader->serverGroup.current;
    if (!group) return failNoGroup(loader, "handleServerEnd", "Server");
    // The group's own attributes were applied at its start, so its health check settings are
    // already in place when the server's are resolved against them.
    healthCheckResolveServer(loader->server.current, group);
    if (!serverGroupAddServer(group, loader->server.current))
        return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    // Ownership passes to the group only after a successful add, as in handleServerGroupEnd.
    loader->server.attached();
    return 1;
}

// Takes its server from the same loader slot as handleServerEnd, but makes it the group's cluster
// address instead of adding it to the servers. A transport that could not be resolved therefore
// drops a cluster address too.
int handleClusterAddressEnd(ConfigParser* loader) {
    if (dropSkippedServer(loader) || !loader->server.pending) return 1;
    ServerGroup* group = loader->serverGroup.current;
    if (!group) return failNoGroup(loader, "handleClusterAddressEnd", "ClusterAddress");
    serverGroupSetClusterAddrServer(group, loader->server.current);
    loader->server.attached();
    return 1;
}

int handlePrimaryServersStart(ConfigParser* loader, List*) {
    return startServerList(loader, "handlePrimaryServersStart", serverGroupSetPrimaryServerList,
                           &ConfigParser::inPrimaryServers);
}

int handlePrimaryServersEnd(ConfigParser* loader) {
    // From here on Server elements are full definitions again; the names collected stay with the
    // group.
    loader->inPrimaryServers = 0;
    return 1;
}

int handleBackupServersStart(ConfigParser* loader, List*) {
    return startServerList(loader, "handleBackupServersStart", serverGroupSetBackupServerList,
                           &ConfigParser::inBackupServers);
}

int handleBackupServersEnd(ConfigParser* loader) {
    loader->inBackupServers = 0;
    return 1;
}

int handleTransportStart(ConfigParser* loader, List* attributes) {
    if (configParserRejectNested(loader, loader->transport.pending, "handleTransportStart", "Transport")) return 0;
    Transport* transport = transportCreate();
    if (!transport) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    loader->transport.start(transport);
    if (!applyAttributes(loader, attributes, transport, TRANSPORT_ATTRIBUTES)) return 0;
    // An absent ConnectionTTL gets the fallback of the same numeric rule that checks a given one,
    // so the default is kept in one place.
    if (attributes && !findAttribute(attributes, "ConnectionTTL"))
        transportSetConnectionTTL(transport, static_cast<int32_t>(numeric::CONNECTION_TTL.fallback));
    return 1;
}

int handleTransportEnd(ConfigParser* loader) {
    if (!loader->transport.pending) return 1;
    Server* server = loader->server.current;
    if (!server) {
        CONFIG_LOG_ERROR(
            "ov_config_parser: handleTransportEnd: The Transport element stands outside "
            "any Server element");
        return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    }
    Config* config = loader->config;
    Transport* transport = loader->transport.current;
    // The security settings are read from the configuration at this moment and handed over with
    // the transport.
    int added =
        serverAddTransport(server, transport, configGetSecurityConfigs(config), configGetSSLConsolidation(config),
                           configGetPKCSDriver(config), configGetPKCSPassword(config), configGetStrictSecurity(config),
                           configGetAutoSecurity(config), configGetCertValidate(config));
    if (added) {
        // The server owns it now, or has already released an HTTPS
        // transport whose TLS set-up failed.
        loader->transport.attached();
        // The transport may already have been released, so the pointer is cleared to keep later
        // code from following it.
        loader->transport.current = nullptr;
        return 1;
    }
    // The server did not take the transport, so it is still the loader's to destroy, whichever way
    // the load goes on.
    loader->transport.discard(transportDestroy);
    if (!loader->ignoreDNSFailures) return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    // Only marks the server; dropSkippedServer acts on it at the end of the enclosing element. One
    // failed transport drops the whole server, including transports already added to it.
    loader->skipServer = 1;
    return 1;
}
