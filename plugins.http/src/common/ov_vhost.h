// Virtual hosts and virtual-host groups: which host names and ports a route
// takes.  A host text is compiled into a wildcard pattern whose literal
// count is the score route matching adds up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ov_named_group.h"
#include "ov_owned_pattern.h"

struct VHost {
    std::optional<std::string> hostname;  // unset for the lone wildcard '*'
    int32_t port = 80;                    // -1: any port
    OwnedPattern pattern;                 // null for the wildcard
    int32_t score = 1;
    int32_t exactMatch = 0;
};

// Members newest first.
struct VHostGroup : NamedGroup<VHost> {};

VHost* vhostCreate();
// Parses "host", "host:port", "host:*" and "[ipv6]:port"; 1, or 0 for an
// IPv6 literal without its closing bracket or an empty host.
int vhostSetHostname(VHost* vhost, const char* text);
int vhostSetPort(VHost* vhost, int32_t port);
const char* vhostGetHostname(const VHost* vhost);
int32_t vhostGetPort(const VHost* vhost);
int32_t vhostGetScore(const VHost* vhost);
int vhostSetScore(VHost* vhost, int32_t score);
int32_t vhostGetExactMatch(const VHost* vhost);
const Pattern* vhostGetPattern(const VHost* vhost);
int vhostDestroy(VHost* vhost);

VHostGroup* vhostGroupCreate();
bool vhostGroupSetName(VHostGroup* group, const char* name);
const char* vhostGroupGetName(const VHostGroup* group);
int vhostGroupAddVhost(VHostGroup* group, VHost* vhost);
VHost* vhostGroupGetFirstVhost(VHostGroup* group, ListElement** iter);
VHost* vhostGroupGetNextVhost(VHostGroup* group, ListElement** iter);
int vhostGroupDestroy(VHostGroup* group);
void vhostGroupDestroyData(void* group);
