// Elements of the routing model: virtual hosts, URIs, trusted proxies,
// properties and routes, with their groups.
#include "ov_config.h"
#include "ov_config_parser.h"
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
bool startObject(ConfigParser* loader, ElementSlot<T>& slot, T* (*create)(), const char* handler,
                 const char* element) {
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
int failOrphan(ConfigParser* loader, const char* handler, const char* element,
               const char* parent) {
    OV_LOG_ERROR("ov_config_parser: %s: The %s element stands outside any %s element",
                 handler, element, parent);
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

}  // namespace

int handleVhostGroupStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->vhostGroup, vhostGroupCreate, "handleVhostGroupStart",
                     "VirtualHostGroup"))
        return 0;
    VHostGroup* group = loader->vhostGroup.current;
    bool stored = forEachAttribute(attributes, [group](const char* name, const char* value) {
        return !attributeIs(name, "Name") || vhostGroupSetName(group, value);
    });
    return stored ? 1 : configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
}

int handleVhostGroupEnd(ConfigParser* loader) {
    return attach(loader, loader->vhostGroup, loader->config, configAddVhostGroup);
}

int handleVhostStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->vhost, vhostCreate, "handleVhostStart", "VirtualHost"))
        return 0;
    VHost* vhost = loader->vhost.current;
    loader->vhostNameInvalid = false;
    forEachAttribute(attributes, [loader, vhost](const char* name, const char* value) {
        if (attributeIs(name, "Name")) loader->vhostNameInvalid = vhostSetHostname(vhost, value) == 0;
        return true;
    });
    return 1;
}

// A virtual host whose name was rejected is left out: without a host name
// it would match every host.
int handleVhostEnd(ConfigParser* loader) {
    if (!loader->vhost.pending) return 1;
    if (!loader->vhostGroup.current)
        return failOrphan(loader, "handleVhostEnd", "VirtualHost", "VirtualHostGroup");
    if (loader->vhostNameInvalid) {
        OV_LOG_ERROR("ov_config_parser: handleVhostEnd: Ignoring a virtual host of %s whose name is not valid",
                     vhostGroupGetName(loader->vhostGroup.current)
                         ? vhostGroupGetName(loader->vhostGroup.current)
                         : "");
        loader->vhost.discard(vhostDestroy);
        return 1;
    }
    return attach(loader, loader->vhost, loader->vhostGroup.current, vhostGroupAddVhost);
}

int handleTproxyGroupStart(ConfigParser* loader, List*) {
    return startObject(loader, loader->tproxyGroup, tproxyGroupCreate, "handleTproxyGroupStart",
                       "TrustedProxyGroup")
               ? 1
               : 0;
}

int handleTproxyGroupEnd(ConfigParser* loader) {
    return attach(loader, loader->tproxyGroup, loader->config, configAddTproxyGroup);
}

int handleTproxyStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->tproxy, tproxyCreate, "handleTproxyStart", "TrustedProxy"))
        return 0;
    TProxy* proxy = loader->tproxy.current;
    loader->tproxyResolved = false;
    forEachAttribute(attributes, [loader, proxy](const char* name, const char* value) {
        if (attributeIs(name, "Name")) loader->tproxyResolved = tproxySetHostname(proxy, value) == 1;
        return true;
    });
    return 1;
}

// A proxy that was not resolved (or has no name) fails the load: requests
// from it would otherwise be refused or trusted by accident.
int handleTproxyEnd(ConfigParser* loader) {
    if (!loader->tproxy.pending) return 1;
    if (!loader->tproxyResolved) {
        loader->tproxy.discard(tproxyDestroy);
        return configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
    }
    if (!loader->tproxyGroup.current)
        return failOrphan(loader, "handleTproxyEnd", "TrustedProxy", "TrustedProxyGroup");
    return attach(loader, loader->tproxy, loader->tproxyGroup.current, tproxyGroupAddTproxy);
}

int handleUriGroupStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->uriGroup, uriGroupCreate, "handleUriGroupStart", "UriGroup"))
        return 0;
    UriGroup* group = loader->uriGroup.current;
    bool stored = forEachAttribute(attributes, [group](const char* name, const char* value) {
        return !attributeIs(name, "Name") || uriGroupSetName(group, value);
    });
    return stored ? 1 : configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
}

int handleUriGroupEnd(ConfigParser* loader) {
    return attach(loader, loader->uriGroup, loader->config, configAddUriGroup);
}

int handleUriStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->uri, uriCreate, "handleUriStart", "Uri")) return 0;
    Uri* uri = loader->uri.current;
    bool stored = forEachAttribute(attributes, [uri](const char* name, const char* value) {
        // An empty name makes no pattern; such a URI never matches.
        if (attributeIs(name, "Name")) uriSetName(uri, value);
        else if (attributeIs(name, "AffinityCookie")) return uriSetAffinityCookie(uri, value);
        else if (attributeIs(name, "AffinityURLIdentifier")) return uriSetAffinityURL(uri, value);
        return true;
    });
    return stored ? 1 : configParserFail(loader, CONFIG_PARSER_STATUS_NO_MEMORY);
}

int handleUriEnd(ConfigParser* loader) {
    if (loader->uri.pending && !loader->uriGroup.current)
        return failOrphan(loader, "handleUriEnd", "Uri", "UriGroup");
    return attach(loader, loader->uri, loader->uriGroup.current, uriGroupAddUri);
}

int handlePropertyStart(ConfigParser* loader, List* attributes) {
    if (!startObject(loader, loader->property, propertyCreate, "handlePropertyStart", "Property"))
        return 0;
    Property* property = loader->property.current;
    int32_t failure = CONFIG_PARSER_STATUS_OK;
    forEachAttribute(attributes, [property, &failure](const char* name, const char* value) {
        if (attributeIs(name, "Name")) {
            if (!propertySetName(property, value)) failure = CONFIG_PARSER_STATUS_NO_MEMORY;
        } else if (attributeIs(name, "Value")) {
            if (!propertySetValue(property, value)) failure = CONFIG_PARSER_STATUS_NO_MEMORY;
        } else {
            OV_LOG_ERROR("ov_config_parser: handlePropertyStart: Unknown attribute: %s", name);
            failure = CONFIG_PARSER_STATUS_INVALID;
        }
        return failure == CONFIG_PARSER_STATUS_OK;
    });
    return failure == CONFIG_PARSER_STATUS_OK ? 1 : configParserFail(loader, failure);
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
    Route* route = loader->route.current;
    bool stored = forEachAttribute(attributes, [route](const char* name, const char* value) {
        if (attributeIs(name, "VirtualHostGroup")) return routeSetVhostGroupName(route, value) == 1;
        if (attributeIs(name, "UriGroup")) return routeSetUriGroupName(route, value) == 1;
        if (attributeIs(name, "ServerGroup") || attributeIs(name, "ServerCluster"))
            return routeSetServerGroupName(route, value) == 1;
        return true;
    });
    return stored ? 1 : configParserFail(loader, CONFIG_PARSER_STATUS_INVALID);
}

int handleRouteEnd(ConfigParser* loader) {
    return attach(loader, loader->route, loader->config, configAddRoute);
}
