// The outgoing request: method, URL, query, the browser's headers, a Host
// header, the private $OV headers that tell the application server about
// the client and the connection, and the body rules.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_ascii.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_trusted_proxy.h"

namespace {

// The plug-in's own value replaces whatever the browser sent under the same
// name (kept when RemoveSpecialHeaders is off): the application trusts these
// headers, so each must arrive once, with the plug-in's value.  The values
// are the web server's (or the request pool's) and last as long as the
// request: the headers refer to them.
template <size_t N>
void addIfSet(HTRequest* request, const char (&name)[N], const char* value) {
    if (value) htrequestReplaceHeaderNamed(request, name, value, HTHeaderTexts::lasting);
}

// $OVRA / $OVRH: a value a trusted proxy already put on the request stays.
template <size_t N>
void addRemoteHeader(HTRequest* request, const char (&name)[N], const char* value, bool trustedProxyEnabled,
                     const char* keptMessage, const char* remoteHost) {
    if (trustedProxyEnabled && htrequestGetHeader(request, name)) {
        OV_LOG_DETAIL(keptMessage, remoteHost ? remoteHost : "");
        return;
    }
    if (value) htrequestReplaceHeaderNamed(request, name, value, HTHeaderTexts::lasting);
}

// A Content-Length value as a number; anything unparsable or out of range
// counts as -1 (no usable length).
long contentLengthValue(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // When no digit was found, as in an empty value, end still equals text. A minus sign does get
    // through strtol, so "-5" is turned down by its range. "0" gives 0, which is a usable length,
    // and with a 64-bit long 2147483648 gives -1, because it would not fit the int32_t that
    // applyBodyRules casts to.
    if (end == text || value < 0 || value > INT32_MAX) return -1;
    return value;
}

}  // namespace

// Gives the text for $OVSP; a null result makes addIfSet add no such header. The text must live as
// long as the request, because the header is set as lasting and refers to it.
const char* orvaneGetPortForAppServer(RequestInfo* info, const Config* config) {
    if (!info) {
        OV_LOG_ERROR("ov_common: orvaneGetPortForAppServer: Reqinfo and extReqinfo should be non null at this stage.");
        return nullptr;
    }
    // Preference 1 takes the port number from info->port. Any other preference passes on the
    // server port text of extRequestInfo, which may be null.
    if (configGetAppserverPortPref(config) == 1) {
        char text[64];
        const int n = std::snprintf(text, sizeof text, "%d", info->port);
        if (n < 0 || n >= static_cast<int>(sizeof text)) {
            OV_LOG_ERROR("ov_common: orvaneGetPortForAppServer: Conversion error.");
            return nullptr;
        }
        // The local buffer ends with this function, so the number is copied into the request's
        // pool.
        return mpoolStrdup(info->pool, text);
    }
    return info->extRequestInfo.serverPort;
}

// Must run after the browser's headers are on the request, because it works by replacing, or for
// $OVRA and $OVRH possibly keeping, what is already there. Connection values that are null are
// passed over and do not count as an error.
int orvaneAddSpecialHeaders(RequestInfo* info, HTRequest* request, int trustedProxyEnabled, const Config* config) {
    const ExtRequestInfo& ext = info->extRequestInfo;
    addIfSet(request, "$OVAT", ext.authType);
    addIfSet(request, "$OVCC", ext.clientCert);
    addIfSet(request, "$OVCS", ext.cipherSuite);
    // Both headers come from this one value, so they appear together or not at all. "true" in any
    // letter case gives https, another text such as "false" gives http, and null adds neither.
    if (ext.isSecure) {
        htrequestReplaceHeaderNamed(request, "$OVIS", ext.isSecure, HTHeaderTexts::lasting);
        htrequestReplaceHeaderNamed(request, "$OVSC", asciiEqualsNoCase(ext.isSecure, "true") ? "https" : "http",
                                    HTHeaderTexts::lasting);
    }
    addIfSet(request, "$OVPR", ext.protocol);
    // The two remote headers are judged separately: with trusted proxies enabled, a request that
    // brings $OVRA but no $OVRH keeps the first and gets the second from ext.remoteHost.
    addRemoteHeader(request, "$OVRA", ext.remoteAddr, trustedProxyEnabled != 0,
                    "ov_common: orvaneAddSpecialHeaders: Request passed through a designated proxy server. REMOTE "
                    "ADDRESS $OVRA header already set by proxy server |%s|",
                    ext.remoteHost);
    addRemoteHeader(request, "$OVRH", ext.remoteHost, trustedProxyEnabled != 0,
                    "ov_common: orvaneAddSpecialHeaders: Request passed through a designated proxy server. REMOTE "
                    "HOSTNAME $OVRH header already set by proxy server |%s|",
                    ext.remoteHost);
    addIfSet(request, "$OVRU", ext.remoteUser);
    addIfSet(request, "$OVSN", ext.serverName);
    addIfSet(request, "$OVSP", orvaneGetPortForAppServer(info, config));
    addIfSet(request, "$OVSI", ext.sslSessionID);
    addIfSet(request, "rmcorrelator", ext.rmCorrelator);
    return OV_OK;
}

// Looks the peer up in the configured group and returns OV_OK at the first match. A peer without
// address and host name, or a configuration without a group, counts as untrusted.
int checkIfRequestIsFromTrustedProxy(OVRequest* request) {
    const ExtRequestInfo& ext = request->requestInfo->extRequestInfo;
    if (!ext.remoteAddr && !ext.remoteHost) {
        OV_LOG_ERROR(
            "ov_common: checkIfRequestIsFromTrustedProxy: Proxy server IP Address or hostname was not detected");
        return OV_UNTRUSTED_PROXY;
    }
    TProxyGroup* group = configGetTproxyGroup(request->config);
    if (!group) {
        OV_LOG_ERROR(
            "ov_common: checkIfRequestIsFromTrustedProxy: Configuration error. No Trusted Proxy Group is defined in "
            "plug-in configuration file, but TrustedProxyEnable parameter is set to TRUE. To resolve, set "
            "TrustedProxyEnable= FALSE or define Trusted proxy list");
        return OV_UNTRUSTED_PROXY;
    }
    ListElement* iter = nullptr;
    for (TProxy* proxy = tproxyGroupGetFirstTproxy(group, &iter); proxy;
         proxy = tproxyGroupGetNextTproxy(group, &iter)) {
        const char* address = tproxyGetAddress(proxy);
        const char* name = tproxyGetHostname(proxy);
        // One match, by address or by name, is enough, and a null on either side cannot match.
        // strcmp compares the whole text and its letter case: an entry "proxy1" matches neither
        // "Proxy1" nor "proxy10".
        const bool byAddress = address && ext.remoteAddr && std::strcmp(address, ext.remoteAddr) == 0;
        const bool byName = name && ext.remoteHost && std::strcmp(name, ext.remoteHost) == 0;
        if (byAddress || byName) {
            OV_LOG_DETAIL("ov_common: checkIfRequestIsFromTrustedProxy: request sent from a trusted proxy server |%s|",
                          ext.remoteHost ? ext.remoteHost : "");
            return OV_OK;
        }
    }
    return OV_UNTRUSTED_PROXY;
}

namespace {

// Decides from the method and headers alone, before any of the body is read, whether the request
// may carry a body and how much. It needs the browser's headers on outgoing, so it is the last
// step of orvaneCreateClient.
int applyBodyRules(OVRequest* request, HTRequest* outgoing, int postSizeLimit) {
    const char* method = htrequestGetMethod(outgoing);
    const bool accepted = (method && (asciiEqualsNoCase(method, "POST") || asciiEqualsNoCase(method, "PUT"))) ||
                          configGetAcceptAllContent(request->config);
    const char* lengthText = htrequestGetHeader(outgoing, "Content-Length");
    const char* transferEncoding = htrequestGetHeader(outgoing, "Transfer-Encoding");

    if (!accepted) {
        // "Content-Length: 0" announces no body, so a GET that carries it passes. "12" is refused,
        // and so is an unreadable length, because it counts as -1 and not as 0.
        if ((lengthText && contentLengthValue(lengthText) != 0) || transferEncoding) {
            OV_LOG_ERROR("Returning error, content found and AcceptAllContent set to FALSE");
            return OV_BAD_REQUEST;
        }
        return OV_OK;
    }
    if (lengthText) {
        const long length = contentLengthValue(lengthText);
        if (length < 0) {
            // A length the back end could not frame the body by.
            OV_LOG_ERROR("ov_common: orvaneCreateClient: Invalid Content-Length '%s'", lengthText);
            return OV_BAD_REQUEST;
        }
        // A negative limit means no limit, and the limit itself is still allowed: with 1000, a
        // length of 1000 passes and 1001 is refused.
        if (postSizeLimit >= 0 && length > postSizeLimit) {
            OV_LOG_ERROR(
                "ov_common: orvaneCreateClient: POST (request content) greater than the size limit; please adjust "
                "PostSizeLimit attribute for this server group if you wish to allow for this. %d > %d.",
                static_cast<int>(length), postSizeLimit);
            return OV_POST_TOO_LARGE;
        }
        htrequestSetContentLength(outgoing, static_cast<int32_t>(length));
        // With a length of 0 there is no body to fetch, so none is expected.
        if (length > 0) htrequestSetExpectContent(outgoing, 1);
    } else if (transferEncoding) {
        // The size of this body is not known yet, so no limit is checked here; sendRequest hands
        // the group's limit to htrequestWrite for the time when the body is sent.
        htrequestSetExpectContent(outgoing, 1);
        outgoing->chunked = 1;
    }
    return OV_OK;
}

}  // namespace

// The order of the steps matters: the Host default, the $OV headers and the body rules each look
// at or replace what the browser's headers brought. The first result other than OV_OK ends the
// work and goes back to the caller unchanged.
int orvaneCreateClient(OVRequest* request, int removeSpecialHeaders, int postSizeLimit) {
    RequestInfo* info = request->requestInfo;
    const int trustedProxyEnabled = configGetTrustedProxyEnable(request->config);
    OV_LOG_TRACE("ov_common: orvaneCreateClient: Creating the client");

    HTClient* client = htclientCreate(info->pool, configGetMaximumHeaders(request->config));
    if (!client) {
        OV_LOG_ERROR("ov_common: orvaneCreateClient: Failed to create the client");
        return OV_FAILED;
    }
    // Attached before the later steps can fail, so that after an error return the client can still
    // be reached through the request.
    requestSetClient(request, client);
    HTRequest* outgoing = htclientGetRequest(client);
    // sendRequest later takes this pointer back from the message and gives it to the body
    // callbacks.
    htrequestSetRequestInfo(outgoing, info);
    htresponseSetRequestInfo(htclientGetResponse(client), info);

    htrequestSetMethod(outgoing, info->method);
    htrequestSetURL(outgoing, info->encodedUri);
    if (info->queryString) htrequestSetQueryString(outgoing, info->queryString);

    // Without a registered callback the browser's headers cannot be had; that is a failure, not a
    // request without headers.
    int rc = ovCallbacks && ovCallbacks->get_headers ? ovCallbacks->get_headers(info, outgoing, removeSpecialHeaders)
                                                     : OV_FAILED;
    if (rc != OV_OK) {
        OV_LOG_ERROR("ov_common: orvaneCreateClient: Failed to get the headers");
        return rc;
    }
    // Asked only now, so a Host sent by the browser stays. If there is none, a missing hostname
    // with port 9080 gives "localhost:9080".
    if (!htrequestGetHeader(outgoing, "Host")) {
        char host[1024];
        std::snprintf(host, sizeof host, "%s:%d", info->hostname ? info->hostname : "localhost", info->port);
        // The buffer ends with this block, so the header is set without the lasting mark that the
        // $OV headers carry.
        htrequestSetHeader(outgoing, "Host", host);
    }
    rc = orvaneAddSpecialHeaders(info, outgoing, trustedProxyEnabled, request->config);
    if (rc != OV_OK) {
        OV_LOG_ERROR("ov_common: orvaneCreateClient: Failed to add special headers");
        return rc;
    }
    return applyBodyRules(request, outgoing, postSizeLimit);
}
