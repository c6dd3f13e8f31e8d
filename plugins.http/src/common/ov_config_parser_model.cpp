// Elements of the routing model: virtual hosts, URIs, trusted proxies,
// properties and routes, with their groups.
#include "ov_config.h"
#include "ov_config_parser.h"
#include "ov_config_parser_attribute.h"
#include "ov_config_parser_internal.h"
#include "ov_log.h"
#include "ov_property.h"
#include "ov_route.h"
#include "ov_transport.h"
#include "ov_trusted_proxy.h"
#include "ov_uri.h"
#include "ov_vhost.h"

namespace {

// Creates the object of a start handler and makes it the pending one of
// its kind; false (status set) when it is nested or cannot be created.
template <class T>
bool startObject(ConfigParser* loader, ElementSlot<T>& slot, T* (*create)(), const char* handler, const char* element) {
    if (configParserRejectNested(loader, slot.pending, handler, element)) return false;
    T* object = create();
    if (!object) {
        configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
        return false;
    }
    slot.start(object);
    return true;
}

// An element that has no object of its parent kind to go to.
int failOrphan(ConfigParser* loader, const char* handler, const char* element, const char* parent) {
    CONFIG_LOG_ERROR("ov_config_parser: %s: The %s element stands outside any %s element", handler, element, parent);
    return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
}

// Attaches a pending object with add(parent, object); 1 when it was
// attached or there was nothing pending.
template <class P, class T>
int attach(ConfigParser* loader, ElementSlot<T>& slot, P* parent, int (*add)(P*, T*)) {
    if (!slot.pending) return 1;
    if (!add(parent, slot.current)) return configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
    slot.attached();
    return 1;
}

using attribute::text;

const AttributeRule<VHostGroup> VHOST_GROUP_ATTRIBUTES[] = {
    {"Name", text<vhostGroupSetName>},
};

// A rejected name is remembered: the virtual host is left out at its end.
int setVhostName(ConfigParser* loader, const char* name) {
    loader->vhostNameInvalid = vhostSetHostname(loader->vhost.current, name) == 0;
    return 1;
}

const AttributeRule<ConfigParser> VHOST_ATTRIBUTES[] = {
    {"Name", text<setVhostName>},
};

// An unresolved name is remembered: the proxy fails the load at its end.
int setTproxyName(ConfigParser* loader, const char* name) {
    loader->tproxyResolved = tproxySetHostname(loader->tproxy.current, name) == 1;
    return 1;
}

const AttributeRule<ConfigParser> TPROXY_ATTRIBUTES[] = {
    {"Name", text<setTproxyName>},
};

const AttributeRule<UriGroup> URI_GROUP_ATTRIBUTES[] = {
    {"Name", text<uriGroupSetName>},
};

// An empty name makes no pattern; such a URI never matches.
int setUriPattern(Uri* uri, const char* name) {
    uriSetName(uri, name);
    return 1;
}

const AttributeRule<Uri> URI_ATTRIBUTES[] = {
    {"Name", text<setUriPattern>},
    {"AffinityCookie", text<uriSetAffinityCookie>},
    {"AffinityURLIdentifier", text<uriSetAffinityURL>},
};

const AttributeRule<Property> PROPERTY_ATTRIBUTES[] = {
    {"Name", text<propertySetName>},
    {"Value", text<propertySetValue>},
};

const AttributeErrors PROPERTY_ERRORS{.handler = "handlePropertyStart", .unknown = UnknownAttribute::rejected};

const AttributeRule<Route> ROUTE_ATTRIBUTES[] = {
    {"VirtualHostGroup", text<routeSetVhostGroupName>},
    {"UriGroup", text<routeSetUriGroupName>},
    {"ServerGroup", text<routeSetServerGroupName>},
    {"ServerCluster", text<routeSetServerGroupName>},
};

// A group name that cannot be stored leaves a route that matches too much.
const AttributeErrors ROUTE_ERRORS{.notStored = CONFIG_PARSER_STATUS_INVALID};

}  // namespace

int handleVhostGroupStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->vhostGroup, vhostGroupCreate, "handleVhostGroupStart", "VirtualHostGroup"))
        return 0;
    return applyAttributes(loader, attributes, loader->vhostGroup.current, VHOST_GROUP_ATTRIBUTES);
}

int handleVhostGroupEnd(ConfigParser* loader) {
    return attach(loader, loader->vhostGroup, loader->config, configAddVhostGroup);
}

int handleVhostStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->vhost, vhostCreate, "handleVhostStart", "VirtualHost")) return 0;
    loader->vhostNameInvalid = false;
    return applyAttributes(loader, attributes, loader, VHOST_ATTRIBUTES);
}

// A virtual host whose name was rejected is left out: without a host name
// it would match every host.
int handleVhostEnd(ConfigParser* loader) {
    if (!loader->vhost.pending) return 1;
    if (!loader->vhostGroup.current) return failOrphan(loader, "handleVhostEnd", "VirtualHost", "VirtualHostGroup");
    if (loader->vhostNameInvalid) {
        CONFIG_LOG_ERROR(
            "ov_config_parser: handleVhostEnd: Ignoring a virtual host of %s whose name is not valid",
            vhostGroupGetName(loader->vhostGroup.current) ? vhostGroupGetName(loader->vhostGroup.current) : "");
        loader->vhost.discard(vhostDestroy);
        return 1;
    }
    return attach(loader, loader->vhost, loader->vhostGroup.current, vhostGroupAddVhost);
}

int handleTproxyGroupStart(ConfigParser* loader, List*) {
    return startObject(loader, loader->tproxyGroup, tproxyGroupCreate, "handleTproxyGroupStart", "TrustedProxyGroup")
               ? 1
               : 0;
}

int handleTproxyGroupEnd(ConfigParser* loader) {
    return attach(loader, loader->tproxyGroup, loader->config, configAddTproxyGroup);
}

int handleTproxyStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->tproxy, tproxyCreate, "handleTproxyStart", "TrustedProxy")) return 0;
    loader->tproxyResolved = false;
    return applyAttributes(loader, attributes, loader, TPROXY_ATTRIBUTES);
}

// A proxy that was not resolved (or has no name) fails the load: requests
// from it would otherwise be refused or trusted by accident.
int handleTproxyEnd(ConfigParser* loader) {
    if (!loader->tproxy.pending) return 1;
    if (!loader->tproxyResolved) {
        loader->tproxy.discard(tproxyDestroy);
        return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    }
    if (!loader->tproxyGroup.current) return failOrphan(loader, "handleTproxyEnd", "TrustedProxy", "TrustedProxyGroup");
    return attach(loader, loader->tproxy, loader->tproxyGroup.current, tproxyGroupAddTproxy);
}

int handleUriGroupStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->uriGroup, uriGroupCreate, "handleUriGroupStart", "UriGroup")) return 0;
    return applyAttributes(loader, attributes, loader->uriGroup.current, URI_GROUP_ATTRIBUTES);
}

int handleUriGroupEnd(ConfigParser* loader) {
    return attach(loader, loader->uriGroup, loader->config, configAddUriGroup);
}

int handleUriStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->uri, uriCreate, "handleUriStart", "Uri")) return 0;
    return applyAttributes(loader, attributes, loader->uri.current, URI_ATTRIBUTES);
}

int handleUriEnd(ConfigParser* loader) {
    if (loader->uri.pending && !loader->uriGroup.current) return failOrphan(loader, "handleUriEnd", "Uri", "UriGroup");
    return attach(loader, loader->uri, loader->uriGroup.current, uriGroupAddUri);
}

int handlePropertyStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->property, propertyCreate, "handlePropertyStart", "Property")) return 0;
    return applyAttributes(loader, attributes, loader->property.current, PROPERTY_ATTRIBUTES, PROPERTY_ERRORS);
}

// A Property inside a Transport goes to the transport, which keeps its own
// copy; any other goes to the configuration.
int handlePropertyEnd(ConfigParser* loader) {
    if (!loader->property.pending) return 1;
    Transport* transport = loader->transport.current;
    if (!transport) return attach(loader, loader->property, loader->config, configAddProperty);
    Property* property = loader->property.current;
    int added = !propertyGetName(property) ||
                transportAddProperty(transport, propertyGetName(property), propertyGetValue(property));
    loader->property.discard(propertyDestroy);
    return added ? 1 : configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
}

int handleRouteStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->route, routeCreate, "handleRouteStart", "Route")) return 0;
    return applyAttributes(loader, attributes, loader->route.current, ROUTE_ATTRIBUTES, ROUTE_ERRORS);
}

int handleRouteEnd(ConfigParser* loader) { return attach(loader, loader->route, loader->config, configAddRoute); }
