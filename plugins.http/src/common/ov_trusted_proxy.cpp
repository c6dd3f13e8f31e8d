/*
 * Turns the configured name of a trusted proxy into a bare host name and one numeric address, and
 * keeps proxies in groups. tproxySetHostname runs the steps in a fixed order: hostOfText strips
 * IPv6 brackets, resolve asks the system resolver, and numericAddress formats the first result. A
 * failure shows only as a 0 result, and the hostname is stored before the lookup, so a proxy whose
 * name does not resolve keeps a hostname without an address. The group functions forward to the
 * shared named-group templates.
 */
#include "ov_trusted_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <memory>
#include <new>

#include "ov_config_util.h"
#include "ov_log.h"

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a lookup that yields no list never
// reaches freeaddrinfo.
struct AddressesRelease {
    void operator()(addrinfo* addresses) const { freeaddrinfo(addresses); }
};
using ResolvedAddresses = std::unique_ptr<addrinfo, AddressesRelease>;

// The host part of a configured name: an IPv6 literal loses its brackets
// and whatever follows them.  False, after the error line, for a literal
// without its closing bracket.
bool hostOfText(const char* text, std::string& host) {
    host = text;
    if (host.empty() || host[0] != '[') return true;
    const std::string::size_type close = host.find(']');
    if (close == std::string::npos) {
        OV_LOG_ERROR("ov_trusted_proxy: tproxySetHostname: invalid IPv6 format |%s|", text);
        return false;
    }
    // For "[::1]:8080" the bracket closes at index 4, so substr(1, 3) keeps "::1" and the port is
    // dropped.
    host = host.substr(1, close - 1);
    return true;
}

// False, after the error line naming the configured text, when the name
// does not resolve.
bool resolve(const std::string& host, const char* text, ResolvedAddresses& resolved) {
    addrinfo hints{};
    // AF_UNSPEC admits both IPv4 and IPv6 answers; the stream type keeps one address from coming
    // back once per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    // Ownership is taken before the error test, so the list is freed whichever way the caller
    // returns.
    resolved.reset(result);
    if (error == 0 && result) return true;
    OV_LOG_ERROR("ov_trusted_proxy: tproxySetHostname: Failed to resolve address [%s], error %d", text, error);
    return false;
}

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
        // 45 characters and the terminator, enough for an IPv6 address whose tail is written as
        // dotted IPv4.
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
    // Both old values go before any step that can fail, so an early return cannot leave the
    // address of a former name behind.
    proxy->hostname.reset();
    proxy->address.reset();
    std::string host;
    try {
        if (!hostOfText(text, host)) return 0;
        proxy->hostname = host;
    } catch (const std::bad_alloc&) {
        return 0;
    }

    ResolvedAddresses resolved;
    if (!resolve(host, text, resolved)) return 0;
    std::string address;
    bool converted;
    // Copying the numeric text may throw; turning that into a failed conversion gives it the same
    // error line as a failed inet_ntop.
    try {
        converted = numericAddress(resolved.get(), address);
    } catch (const std::bad_alloc&) {
        converted = false;
    }
    if (!converted) {
        OV_LOG_ERROR(
            "ov_trusted_proxy: tproxySetHostname : Failed to resolve hostname [%s] to IP, "
            "error=%d",
            text, 0);
        return 0;
    }
    // An empty text means a family other than IPv4 and IPv6: the address stays unset and the call
    // still succeeds.
    if (!address.empty() && !configStoreText(proxy->address, address.c_str())) return 0;
    OV_LOG_DEBUG("ov_trusted_proxy: tproxySetHostname : Proxy server hostname/IP : [%s] | [%s]",
                 proxy->hostname->c_str(), proxy->address ? proxy->address->c_str() : "");
    return 1;
}

const char* tproxyGetHostname(const TProxy* proxy) { return proxy ? configTextOrNull(proxy->hostname) : nullptr; }

const char* tproxyGetAddress(const TProxy* proxy) { return proxy ? configTextOrNull(proxy->address) : nullptr; }

// Deleting null does nothing, so the result is 1 for a null proxy too.
int tproxyDestroy(TProxy* proxy) {
    delete proxy;
    return 1;
}

TProxyGroup* tproxyGroupCreate() {
    return namedGroupCreate<TProxyGroup>(
        "ov_tusted_proxy_group: tproxyGroupCreate: Failed to create trusted proxy group");
}

int tproxyGroupAddTproxy(TProxyGroup* group, TProxy* proxy) { return namedGroupAdd(group, proxy); }

TProxy* tproxyGroupGetFirstTproxy(TProxyGroup* group, ListElement** iter) { return namedGroupGetFirst(group, iter); }

TProxy* tproxyGroupGetNextTproxy(TProxyGroup* group, ListElement** iter) { return namedGroupGetNext(group, iter); }

int tproxyGroupDestroy(TProxyGroup* group) { return namedGroupDestroy(group); }

void tproxyGroupDestroyData(void* group) { tproxyGroupDestroy(static_cast<TProxyGroup*>(group)); }
