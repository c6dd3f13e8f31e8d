// Server groups, their servers, cluster address, primary and backup lists,
// and the servers' transports.
#include <strings.h>

#include <optional>

#include "ov_config.h"
#include "ov_config_parser.h"
#include "ov_config_parser_internal.h"
#include "ov_config_parser_number.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_transport.h"

namespace {

// The group attributes that only "False" (any case) switches off.
int32_t unlessFalse(const char* value) { return strcasecmp(value, "False") == 0 ? 0 : 1; }

// A number of a group, server or transport attribute that has a default.
int32_t defaultedNumber(const NumericAttribute& attribute, const char* value) {
    return static_cast<int32_t>(
        numericAttributeValue(attribute, value).value_or(attribute.fallback));
}

// What the attributes of a ServerGroup element leave to be settled once
// all of them are read (the list holds them in reverse order).
struct GroupAttributes {
    bool stored = true;                    // false when a text could not be stored
    const char* cloneSeparator = nullptr;  // CloneSeparator as written
};

void applyServerGroupAttribute(ServerGroup* group, const char* name, const char* value,
                               GroupAttributes& pending) {
    if (attributeIs(name, "Name"))
        pending.stored = serverGroupSetName(group, value) == 1 && pending.stored;
    else if (attributeIs(name, "RetryInterval"))
        serverGroupSetRetryInterval(group, defaultedNumber(numeric::RETRY_INTERVAL, value));
    else if (attributeIs(name, "ServerIOTimeoutRetry"))
        serverGroupSetServerIOTimeoutRetry(group,
                                           defaultedNumber(numeric::SERVER_IO_TIMEOUT_RETRY, value));
    else if (attributeIs(name, "RemoveSpecialHeaders"))
        serverGroupSetRemoveSpecialHeaders(group, unlessFalse(value));
    else if (attributeIs(name, "CloneSeparatorChange"))
        serverGroupSetUseAlternateCloneSeparator(group, unlessFalse(value));
    else if (attributeIs(name, "CloneSeparator"))
        pending.cloneSeparator = value;
    else if (attributeIs(name, "IgnoreAffinityRequests"))
        serverGroupSetIgnoreAffinityRequests(group, unlessFalse(value));
    else if (attributeIs(name, "LoadBalance")) {
        if (attributeIs(value, "Round Robin")) serverGroupSetLoadBalance(group, LB_ROUND_ROBIN);
        else if (attributeIs(value, "Random")) serverGroupSetLoadBalance(group, LB_RANDOM);
    } else if (attributeIs(name, "PostSizeLimit"))
        serverGroupSetPostSizeLimit(group, defaultedNumber(numeric::POST_SIZE_LIMIT, value));
    else if (attributeIs(name, "PostBufferSize"))
        serverGroupSetPostBufferSize(group,
                                     defaultedNumber(numeric::POST_BUFFER_SIZE, value) * 1024);
    else if (attributeIs(name, "GetDWLMTable"))
        serverGroupSetDWLMTable(group, stringToBoolean(value) ? 1 : 0);
}

// Session ids carry clone ids after a separator of the application
// server's choosing (Tomcat's jvmRoute follows a "."): any visible
// character that cannot be part of an id.
bool isCloneSeparator(const char* text) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    const bool visible = c > ' ' && c < 0x7f;
    const bool letterOrDigit =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return text[0] != '\0' && text[1] == '\0' && visible && !letterOrDigit;
}

// An explicit CloneSeparator takes precedence over CloneSeparatorChange,
// which only ever chose between ":" and "+".
void applyCloneSeparator(ServerGroup* group, const char* text) {
    if (!text) return;
    const char* groupName = serverGroupGetName(group) ? serverGroupGetName(group) : "";
    if (!isCloneSeparator(text)) {
        OV_LOG_WARN("ov_config_parser: handleServerGroupStart: CloneSeparator '%s' of server group "
                    "%s is not one printable character other than a letter or digit, using '%c'",
                    text, groupName, serverGroupGetCloneSeparator(group));
        return;
    }
    serverGroupSetCloneSeparator(group, text[0]);
    if (serverGroupUsesAlternateCloneSeparator(group)) OV_LOG_WARN("ov_config_parser: handleServerGroupStart: CloneSeparatorChange of server group %s "
                "is ignored: its CloneSeparator is '%c'",
                groupName, text[0]);
}

// Gives 0 for a weight that fails the load, -1 when a text could not be
// stored, else 1.
int applyServerAttribute(Server* server, const char* name, const char* value) {
    if (attributeIs(name, "Name")) return serverSetName(server, value) == 1 ? 1 : -1;
    if (attributeIs(name, "CloneID")) return serverSetCloneID(server, value) == 1 ? 1 : -1;
    if (attributeIs(name, "LoadBalanceWeight")) {
        std::optional<int64_t> weight = numericAttributeValue(numeric::LOAD_BALANCE_WEIGHT, value);
        if (!weight) return 0;
        serverSetWLBMaxWt(server, static_cast<uint32_t>(*weight));
    } else if (attributeIs(name, "WaitForContinue")) {
        serverSetWaitForContinue(server, stringToBoolean(value) ? 1 : 0);
    } else if (attributeIs(name, "ExtendedHandshake")) {
        serverSetUseExtendedHandshake(server, stringToBoolean(value) ? 1 : 0);
    } else if (attributeIs(name, "ConnectTimeout")) {
        serverSetConnectTimeout(server, defaultedNumber(numeric::CONNECT_TIMEOUT, value));
    } else if (attributeIs(name, "ServerIOTimeout")) {
        serverSetServerIOTimeout(server, defaultedNumber(numeric::SERVER_IO_TIMEOUT, value));
    } else if (attributeIs(name, "MaxConnections")) {
        serverSetMaxConnectionsCount(server, defaultedNumber(numeric::MAX_CONNECTIONS, value));
    }
    return 1;
}

// Server elements inside PrimaryServers or BackupServers only name servers.
int addServerNames(ConfigParser* loader, List* attributes) {
    ServerGroup* group = loader->serverGroup.current;
    bool primary = loader->inPrimaryServers != 0;
    bool stored = forEachAttribute(attributes, [group, primary](const char* name, const char* value) {
        if (!attributeIs(name, "Name")) return true;
        return (primary ? serverGroupAddPrimaryServerName(group, value)
                        : serverGroupAddBackupServerName(group, value)) == 1;
    });
    return stored ? 1 : configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
}

int startServerList(ConfigParser* loader, const char* handler,
                    int (*set)(ServerGroup*, List*), int32_t ConfigParser::*flag) {
    ServerGroup* group = loader->serverGroup.current;
    if (!group) {
        OV_LOG_ERROR("ov_config_parser: %s: No server group for the server list", handler);
        return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    }
    List* names = listCreate();
    if (!names) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    set(group, names);
    loader->*flag = 1;
    return 1;
}

bool inServerList(const ConfigParser* loader) {
    return loader->inPrimaryServers || loader->inBackupServers;
}

// A server whose transport could not be resolved (with IgnoreDNSFailures
// on) is dropped at its end; true when that happened.
bool dropSkippedServer(ConfigParser* loader) {
    if (!loader->skipServer) return false;
    loader->skipServer = 0;
    loader->server.discard(serverDestroy);
    return true;
}

int failNoGroup(ConfigParser* loader, const char* handler, const char* element) {
    OV_LOG_ERROR("ov_config_parser: %s: The %s element stands outside any ServerGroup element",
                 handler, element);
    return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
}

}  // namespace

int handleServerGroupStart(ConfigParser* loader, List* attributes) {
    if (configParserRejectNested(loader, loader->serverGroup.pending, "handleServerGroupStart",
                                 "ServerGroup"))
        return 0;
    ServerGroup* group = serverGroupCreate();
    if (!group) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    loader->serverGroup.start(group);
    GroupAttributes pending;
    forEachAttribute(attributes, [group, &pending](const char* name, const char* value) {
        applyServerGroupAttribute(group, name, value, pending);
        return true;
    });
    applyCloneSeparator(group, pending.cloneSeparator);
    serverGroupSetFailoverToNext(group, configGetFailoverToNext(loader->config) ? 1 : 0);
    serverGroupSetBusyDown(group, configGetBusyDown(loader->config) ? 1 : 0);
    return pending.stored ? 1 : configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
}

int handleServerGroupEnd(ConfigParser* loader) {
    if (!loader->serverGroup.pending) return 1;
    ServerGroup* group = loader->serverGroup.current;
    if (serverGroupGetNumServers(group) == 0) {
        OV_LOG_ERROR("ov_config_parser: handleServerGroupEnd: Attempting to add a server group with "
                     "no servers");
        return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    }
    normalizeServerGroupWeights(group);
    ensureLoneServerFailover(group);
    if (!configAddServerGroup(loader->config, group))
        return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    loader->serverGroup.attached();
    return 1;
}

int handleServerStart(ConfigParser* loader, List* attributes) {
    if (inServerList(loader) && loader->serverGroup.current)
        return addServerNames(loader, attributes);
    if (configParserRejectNested(loader, loader->server.pending, "handleServerStart", "Server"))
        return 0;
    Server* server = serverCreate();
    if (!server) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    loader->server.start(server);
    int applied = 1;
    forEachAttribute(attributes, [server, &applied](const char* name, const char* value) {
        applied = applyServerAttribute(server, name, value);
        return applied == 1;
    });
    if (applied == 1) return 1;
    return configParserFail(loader, applied == 0 ? CONFIG_PARSER_STATUS_INVALID
                                                 : CONFIG_PARSER_STATUS_NO_MEMORY);
}

int handleServerEnd(ConfigParser* loader) {
    if (dropSkippedServer(loader) || !loader->server.pending) return 1;
    if (inServerList(loader)) return 1;
    ServerGroup* group = loader->serverGroup.current;
    if (!group) return failNoGroup(loader, "handleServerEnd", "Server");
    if (!serverGroupAddServer(group, loader->server.current))
        return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    loader->server.attached();
    return 1;
}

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
    if (configParserRejectNested(loader, loader->transport.pending, "handleTransportStart",
                                 "Transport"))
        return 0;
    Transport* transport = transportCreate();
    if (!transport) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    loader->transport.start(transport);
    bool hasTTL = false;
    int32_t failure = CONFIG_PARSER_STATUS_OK;
    forEachAttribute(attributes, [transport, &hasTTL, &failure](const char* name,
                                                                const char* value) {
        bool stored = true;
        if (attributeIs(name, "Hostname")) {
            stored = transportSetHostname(transport, value) == 1;
        } else if (attributeIs(name, "Protocol")) {
            stored = transportSetProtocol(transport, value) == 1;
        } else if (attributeIs(name, "Port")) {
            std::optional<int64_t> port = numericAttributeValue(numeric::TRANSPORT_PORT, value);
            if (!port) failure = CONFIG_PARSER_STATUS_INVALID;
            else transportSetPort(transport, static_cast<int32_t>(*port));
        } else if (attributeIs(name, "ConnectionTTL")) {
            transportSetConnectionTTL(transport, defaultedNumber(numeric::CONNECTION_TTL, value));
            hasTTL = true;
        }
        if (!stored) failure = CONFIG_PARSER_STATUS_NO_MEMORY;
        return failure == CONFIG_PARSER_STATUS_OK;
    });
    if (failure != CONFIG_PARSER_STATUS_OK) return configParserFail(loader, failure);
    if (attributes && !hasTTL)
        transportSetConnectionTTL(transport, static_cast<int32_t>(numeric::CONNECTION_TTL.fallback));
    return 1;
}

int handleTransportEnd(ConfigParser* loader) {
    if (!loader->transport.pending) return 1;
    Server* server = loader->server.current;
    if (!server) {
        OV_LOG_ERROR("ov_config_parser: handleTransportEnd: The Transport element stands outside "
                     "any Server element");
        return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    }
    Config* config = loader->config;
    Transport* transport = loader->transport.current;
    int added = serverAddTransport(server, transport, configGetSecurityConfigs(config),
                                   configGetSSLConsolidation(config), configGetPKCSDriver(config),
                                   configGetPKCSPassword(config), configGetStrictSecurity(config),
                                   configGetAutoSecurity(config), configGetCertValidate(config));
    if (added) {
        // The server owns it now, or has already released an HTTPS
        // transport whose TLS set-up failed.
        loader->transport.attached();
        loader->transport.current = nullptr;
        return 1;
    }
    loader->transport.discard(transportDestroy);
    if (!loader->ignoreDNSFailures) return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    loader->skipServer = 1;
    return 1;
}
