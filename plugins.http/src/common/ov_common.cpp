// The request lifecycle: the one entry through which a host hands a browser
// request to the core, the begin and end steps every request passes, and
// the small host services the forwarding steps share.
#include <cstdio>
#include <utility>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"
#include "lib_mutex.h"
#include "lib_stream.h"
#include "ov_common.h"
#include "ov_common_timeout.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_os.h"
#include "ov_reqmetrics.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_status_page.h"
#include "ov_transport.h"
#include "ov_wlm.h"

void orvaneSetState(RequestInfo* info, int state) {
    if (info && info->callbackArg && ovCallbacks && ovCallbacks->set_state) ovCallbacks->set_state(info, state);
}

// The request's identification in failure lines: the client as the private
// headers name it, and the outgoing URL.
const char* orvaneLogClient(OVRequest* request) {
    HTRequest* outgoing = request->client ? htclientGetRequest(request->client) : nullptr;
    if (!outgoing) return "";
    const char* host = htrequestGetHeader(outgoing, "$OVRH");
    if (!host) host = htrequestGetHeader(outgoing, "$OVRA");
    return host ? host : "";
}

const char* orvaneLogURL(OVRequest* request) {
    HTRequest* outgoing = request->client ? htclientGetRequest(request->client) : nullptr;
    const char* url = outgoing ? htrequestGetURL(outgoing) : nullptr;
    if (!url && request->requestInfo) url = request->requestInfo->encodedUri;
    // The line's format puts the slash in front of the URL already.
    if (url && *url == '/') ++url;
    return url ? url : "";
}

int orvaneBeginRequest(OVRequest* request) {
    RequestInfo* info = request->requestInfo;
    OV_LOG_TRACE("ov_common: orvaneBeginRequest: Beginning a client request");
    if (!info->hostname) info->hostname = mpoolStrdup(info->pool, "localhost");
    if (!info->uri) {
        OV_LOG_ERROR("ov_common: orvaneBeginRequest: Request Info URI is NULL");
        return OV_BAD_REQUEST;
    }
    if (!info->encodedUri) {
        OV_LOG_ERROR("ov_common: orvaneBeginRequest: Request Info Encoded URI is NULL");
        return OV_BAD_REQUEST;
    }

    request->config = orvaneGetConfig();
    if (orvaneCheckConfig(info, request->config)) {
        OV_LOG_DEBUG("ov_common: orvaneBeginRequest: Attempting to reload the config");
        orvaneReleaseConfig(request->config);
        request->config = nullptr;
        if (orvaneUpdateConfig() == OV_OK) {
            logAt(LOG_PLUGIN, ovLog, "ov_common: orvaneBeginRequest: Config was successfully reloaded");
        } else {
            static const char failed[] = "ov_common: orvaneBeginRequest: Config reloading FAILED; using old config";
            OV_LOG_ERROR("%s", failed);
            std::fputs(failed, stderr);
            std::fputs(failed, stdout);
            std::fflush(stdout);
        }
        request->config = orvaneGetConfig();
    }
    if (!request->config) {
        // Only a host that skipped a successful initialisation gets here.
        OV_LOG_ERROR("ov_common: orvaneBeginRequest: No configuration loaded");
        return OV_FAILED;
    }
    OV_LOG_DETAIL("ov_common: orvaneBeginRequest: Request is: host='%s'; uri='%s'", logText(info->hostname), info->uri);
    return OV_OK;
}

int orvaneEndRequest(OVRequest* request) {
    RequestInfo* info = request->requestInfo;
    OV_LOG_DETAIL("ov_common: orvaneEndRequest: Ending the request");
    // The settings the measurement began with: the request still holds the
    // configuration that owns them.
    const OVReqMetrics* metrics = configGetReqMetrics(request->config);
    if (info && reqMetricsIsRmEnabled(metrics)) reqMetricsReqStop(metrics, info);

    Stream* stream = request->client ? htclientTakeStream(request->client) : nullptr;
    if (request->transport && stream) {
        if (!streamIsClosing(stream) && flushStream(stream) == 1 && !orvaneStreamTimedOut(stream)) {
            OV_LOG_DEBUG("ov_common: orvaneEndRequest: socket %d was added back to %s:%d queue",
                         streamGetSocket(stream), logText(transportGetHostname(request->transport)),
                         transportGetPort(request->transport));
            transportStreamEnqueue(request->transport, stream);
        } else {
            OV_LOG_DEBUG("ov_common: orvaneEndRequest: socket %d to %s:%d will be closed", streamGetSocket(stream),
                         logText(transportGetHostname(request->transport)), transportGetPort(request->transport));
            destroyStream(stream);
        }
    } else if (stream) {
        destroyStream(stream);
    }
    request->client = nullptr;

    if (info && info->pool) {
        mpoolDestroy(info->pool);
        info->pool = nullptr;
    }
    if (request->server) {
        // Lets the next request probe this server if it is still down.
        MutexGuard guard(request->serverGroup ? request->serverGroup->mutex : nullptr);
        serverSetRetrying(request->server, 0);
    }
    serverReleaseReservation();
    // The groups, servers and transports belong to the configuration: once
    // it is released a reload may already have destroyed them, so nothing
    // of the request may point at them any more.
    request->server = nullptr;
    request->serverGroup = nullptr;
    request->transport = nullptr;
    request->vhostGroup = nullptr;
    request->rrPosition = nullptr;
    request->affinityCookie = nullptr;
    request->affinityURL = nullptr;
    if (request->config) {
        orvaneReleaseConfig(request->config);
        request->config = nullptr;
    }
    return OV_OK;
}

void orvaneCloseConnection(OVRequest* request) {
    OV_LOG_DEBUG("ov_common: orvaneCloseConnection");
    if (request->client) htclientSetStream(request->client, nullptr);
}

int orvaneRequestHandler(OVRequest* request) {
    OV_LOG_DEBUG("ov_common: orvaneRequestHandler");
    int rc = orvaneWriteRequestReadResponse(request, -1, 0);
    if (rc != OV_OK) {
        if (rc != OV_CLIENT_ERROR)
            OV_LOG_ERROR("ov_common: orvaneRequestHandler: Failed to find an app server to handle this request");
        return rc;
    }
    rc = orvaneReplyToBrowser(request);
    if (rc == OV_OK || rc == OV_CLIENT_ERROR) return OV_OK;
    OV_LOG_ERROR("[%s:/%s] ov_common: orvaneRequestHandler: Failed to reply to the browser rc=%d",
                 orvaneLogClient(request), orvaneLogURL(request), rc);
    return rc;
}

namespace {

// Ends a handled request on whichever way orvaneHandleRequest leaves, so
// that every exit releases the pool and the configuration exactly once.
class RequestEnding {
public:
    explicit RequestEnding(OVRequest* request) : request_(request) {}
    RequestEnding(const RequestEnding&) = delete;
    RequestEnding& operator=(const RequestEnding&) = delete;
    ~RequestEnding() {
        if (request_) orvaneEndRequest(request_);
    }

    // The successful way out, where the result of ending counts.
    int endNow() { return orvaneEndRequest(std::exchange(request_, nullptr)); }

private:
    OVRequest* request_;
};

// Request metrics of a request that passes the filters: its correlator, the
// correlator's text for the back end, and the detail record that collects
// the results and byte counts; null when nothing is measured.  The settings
// are those of the configuration the request holds, so that the end of the
// measurement finds the same ones.
OVReqMetricsDetail* startMeasuring(OVRequest* request) {
    RequestInfo* info = request->requestInfo;
    const OVReqMetrics* metrics = configGetReqMetrics(request->config);
    if (!reqMetricsIsRmEnabled(metrics)) return nullptr;
    if (OVReqMetricsCorrelator* correlator = reqMetricsReqStart(metrics, info)) {
        info->reqMetricsCorrelator = correlator;
        info->extRequestInfo.rmCorrelator = reqMetricsCorrelatorGetString(info->pool, correlator);
    }
    return static_cast<OVReqMetricsDetail*>(info->reqMetricsDetail);
}

}  // namespace

int orvaneHandleRequest(RequestInfo* info) {
    OV_LOG_DEBUG("ov_common: ov_handle_request: Handling Orvane request");
    if (!info) return OV_BAD_REQUEST;
    OVRequest request;
    requestInit(&request);
    request.requestInfo = info;
    if (!info->pool) info->pool = mpoolCreate();
    if (!info->pool) {
        OV_LOG_ERROR("ov_common: orvaneHandleRequest: Failed to create the pool");
        return OV_FAILED;
    }
    RequestEnding ending(&request);
    int removeSpecialHeaders = 1;
    int postSizeLimit = -1;

    int rc = orvaneBeginRequest(&request);
    if (rc != OV_OK) {
        OV_LOG_ERROR("ov_common: orvaneHandleRequest: Failed to begin the request");
        return rc;
    }

    if (statusPageWanted(request.config, info)) {
        extRequestInfoInit(&info->extRequestInfo);
        rc = ovCallbacks && ovCallbacks->get_extended_info ? ovCallbacks->get_extended_info(info) : OV_FAILED;
        if (rc == OV_OK) rc = statusPageAnswer(&request);
        return rc == OV_OK ? ending.endNow() : rc;
    }

    if (!configHasCustomWLM(request.config)) {
        OV_LOG_DEBUG("ov_common: orvaneHandleRequest: Using default plugin WLM");
        rc = orvaneFindServerGroup(&request);
        if (rc != OV_OK) {
            OV_LOG_DEBUG("ov_common: orvaneHandleRequest: Failed to find a server group");
            return rc;
        }
        removeSpecialHeaders = serverGroupRemoveSpecialHeaders(request.serverGroup);
        postSizeLimit = serverGroupGetPostSizeLimit(request.serverGroup);
    }

    extRequestInfoInit(&info->extRequestInfo);
    rc = ovCallbacks && ovCallbacks->get_extended_info ? ovCallbacks->get_extended_info(info) : OV_FAILED;
    if (rc != OV_OK) {
        OV_LOG_DEBUG("ov_common: orvaneHandleRequest: Failed to get extended info");
        return rc;
    }

    if (configGetTrustedProxyEnable(request.config)) {
        OV_LOG_DEBUG(
            "ov_common: orvaneHandleRequest: trusted proxy enabled. Checking if request passed through a trusted "
            "proxy");
        if (checkIfRequestIsFromTrustedProxy(&request) == OV_UNTRUSTED_PROXY) {
            OV_LOG_ERROR("ov_common: orvaneHandleRequest: request did not pass through a trusted proxy");
            return OV_UNTRUSTED_PROXY;
        }
    }

    OVReqMetricsDetail* detail = startMeasuring(&request);
    rc = orvaneCreateClient(&request, removeSpecialHeaders, postSizeLimit);
    reqMetricsDetailSetRc(detail, rc);
    if (rc != OV_OK) {
        OV_LOG_DEBUG("ov_common: orvaneHandleRequest: Failed to create the client");
        return rc;
    }

    // A site's workload-management library names the destinations (or
    // gives the request back to the web server).
    if (configHasCustomWLM(request.config)) {
        rc = wlmExecute(&request);
        reqMetricsDetailSetRc(detail, rc);
        if (rc != OV_OK) {
            OV_LOG_DEBUG("ov_common: orvaneHandleRequest: Failed to WLM execute the request");
            return rc;
        }
    }

    rc = requestHandler.load()(&request);
    reqMetricsDetailSetRc(detail, rc);
    if (rc == OV_OK) {
        rc = ending.endNow();
        if (rc != OV_OK) OV_LOG_ERROR("ov_common: orvaneHandleRequest: Failed to end the config request");
        return rc;
    }
    // The client and URL are looked up only for a line that is written.
    if (rc != OV_CLIENT_ERROR && logEnabled(ovLog, static_cast<uint32_t>(levelFor(rc)))) {
        logAt(static_cast<uint32_t>(levelFor(rc)), ovLog,
              "[%s:/%s] ov_common: orvaneHandleRequest: Failed to handle request rc=%d", orvaneLogClient(&request),
              orvaneLogURL(&request), rc);
    }
    // A connection in an unknown state is never pooled.
    orvaneCloseConnection(&request);
    return rc;
}
