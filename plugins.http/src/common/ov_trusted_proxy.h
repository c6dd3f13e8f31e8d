// Trusted proxies: hosts in front of the web server whose requests may
// carry client details that the plug-in believes.  Each proxy's name is
// resolved once, while the configuration loads.
#pragma once

#include <optional>
#include <string>

#include "ov_named_group.h"

struct TProxy {
    std::optional<std::string> hostname;  // brackets of an IPv6 literal removed
    std::optional<std::string> address;   // numeric text of the first resolved address
};

// Members newest first; the group has no name.
struct TProxyGroup : NamedGroup<TProxy> {};

TProxy* tproxyCreate();
// Stores the host name and resolves it; 1, or 0 (the caller then discards
// the proxy) for a null text, an IPv6 literal without ']' or a name that
// does not resolve.
int tproxySetHostname(TProxy* proxy, const char* text);
const char* tproxyGetHostname(const TProxy* proxy);
const char* tproxyGetAddress(const TProxy* proxy);
int tproxyDestroy(TProxy* proxy);

TProxyGroup* tproxyGroupCreate();
int tproxyGroupAddTproxy(TProxyGroup* group, TProxy* proxy);
TProxy* tproxyGroupGetFirstTproxy(TProxyGroup* group, ListElement** iter);
TProxy* tproxyGroupGetNextTproxy(TProxyGroup* group, ListElement** iter);
int tproxyGroupDestroy(TProxyGroup* group);
void tproxyGroupDestroyData(void* group);
