#include "ov_trusted_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>

#include "ov_config_util.h"
#include "ov_list.h"
#include "ov_log.h"

namespace {

// Numeric text of a resolved address into out; false when it cannot be
// converted.  Families other than IPv4 and IPv6 give an empty text.
bool numericAddress(const addrinfo* result, std::string& out) {
    out.clear();
    if (result->ai_family == AF_INET) {
        char text[16];
        const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return false;
        out = text;
    } else if (result->ai_family == AF_INET6) {
        char text[46];
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(result->ai_addr);
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return false;
        out = text;
    }
    return true;
}

}  // namespace

TProxy* tproxyCreate() {
    TProxy* proxy = new (std::nothrow) TProxy;
    if (!proxy) {
        OV_LOG_ERROR("ov_trusted_proxy: tproxyCreate: Failed to create trusted proxy server");
        return nullptr;
    }
    OV_LOG_DEBUG("ov_trusted_proxy: tproxyCreate: Creating trusted proxy server");
    return proxy;
}

int tproxySetHostname(TProxy* proxy, const char* text) {
    if (!text) {
        OV_LOG_DEBUG("ov_trusted_proxy: tproxySetHostname: hostname is NULL");
        return 0;
    }
    if (!proxy) return 0;
    proxy->hostname.reset();
    proxy->address.reset();
    std::string host;
    try {
        host = text;
        if (!host.empty() && host[0] == '[') {
            std::string::size_type close = host.find(']');
            if (close == std::string::npos) {
                OV_LOG_ERROR("ov_trusted_proxy: tproxySetHostname: invalid IPv6 format |%s|",
                             text);
                return 0;
            }
            host = host.substr(1, close - 1);
        }
        proxy->hostname = host;
    } catch (const std::bad_alloc&) {
        return 0;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int error = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (error != 0 || !result) {
        OV_LOG_ERROR("ov_trusted_proxy: tproxySetHostname: Failed to resolve address [%s], error %d",
                     text, error);
        if (result) freeaddrinfo(result);
        return 0;
    }
    std::string address;
    bool converted;
    try {
        converted = numericAddress(result, address);
    } catch (const std::bad_alloc&) {
        converted = false;
    }
    freeaddrinfo(result);
    if (!converted) {
        OV_LOG_ERROR("ov_trusted_proxy: tproxySetHostname : Failed to resolve hostname [%s] to IP, "
                     "error=%d",
                     text, 0);
        return 0;
    }
    if (!address.empty() && !configStoreText(proxy->address, address.c_str())) return 0;
    OV_LOG_DEBUG("ov_trusted_proxy: tproxySetHostname : Proxy server hostname/IP : [%s] | [%s]",
                 proxy->hostname->c_str(), proxy->address ? proxy->address->c_str() : "");
    return 1;
}

const char* tproxyGetHostname(const TProxy* proxy) {
    return proxy ? configTextOrNull(proxy->hostname) : nullptr;
}

const char* tproxyGetAddress(const TProxy* proxy) {
    return proxy ? configTextOrNull(proxy->address) : nullptr;
}

int tproxyDestroy(TProxy* proxy) {
    delete proxy;
    return 1;
}

void tproxyDestroyData(void* proxy) { tproxyDestroy(static_cast<TProxy*>(proxy)); }

TProxyGroup* tproxyGroupCreate() {
    TProxyGroup* group = new (std::nothrow) TProxyGroup;
    if (group) {
        group->tproxies = configListCreate(tproxyDestroyData);
        if (group->tproxies) return group;
        delete group;
    }
    OV_LOG_ERROR("ov_tusted_proxy_group: tproxyGroupCreate: Failed to create trusted proxy group");
    return nullptr;
}

int tproxyGroupAddTproxy(TProxyGroup* group, TProxy* proxy) {
    if (!group || !proxy) return 0;
    return listAdd(group->tproxies, proxy);
}

TProxy* tproxyGroupGetFirstTproxy(TProxyGroup* group, ListElement** iter) {
    return group ? static_cast<TProxy*>(listGetHead(group->tproxies, iter)) : nullptr;
}

TProxy* tproxyGroupGetNextTproxy(TProxyGroup* group, ListElement** iter) {
    return group ? static_cast<TProxy*>(listGetNext(group->tproxies, iter)) : nullptr;
}

int tproxyGroupDestroy(TProxyGroup* group) {
    if (!group) return 1;
    listDestroy(group->tproxies);
    delete group;
    return 1;
}

void tproxyGroupDestroyData(void* group) { tproxyGroupDestroy(static_cast<TProxyGroup*>(group)); }
