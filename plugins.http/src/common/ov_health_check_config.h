// The health-check attributes of the Server and ServerGroup elements, as
// rows of their attribute tables:
//
//     {"HealthCheckURI", healthCheckURIAttribute<Server>},
//     {"HealthCheckInterval", healthCheckIntervalAttribute<Server>},
//
// Numbers outside their range and a URI that is not an absolute path fail
// the load with an error naming the attribute.  Not for use outside the
// loader.
#pragma once

#include "ov_config_parser_attribute.h"

struct Server;
struct ServerGroup;

// Instantiated for Server and ServerGroup.
template <class T>
AttributeResult healthCheckURIAttribute(T* owner, const char* text);
template <class T>
AttributeResult healthCheckIntervalAttribute(T* owner, const char* text);
template <class T>
AttributeResult healthCheckRiseAttribute(T* owner, const char* text);
template <class T>
AttributeResult healthCheckFallAttribute(T* owner, const char* text);
template <class T>
AttributeResult healthCheckTimeoutAttribute(T* owner, const char* text);

// At the end of a Server element: the server's settings completed from its
// group's and the defaults.
void healthCheckResolveServer(Server* server, const ServerGroup* group);
