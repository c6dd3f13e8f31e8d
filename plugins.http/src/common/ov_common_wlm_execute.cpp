#include "ov_common_wlm_execute.h"

#include <algorithm>
#include <optional>

#include "lib_htclient.h"
#include "ov_common.h"
#include "ov_log.h"
#include "ov_request.h"
#include "ov_result.h"
#include "ov_transport.h"
#include "ov_transport_cache.h"
#include "ov_wlm_library.h"

namespace {

// The library's count, trusted only as far as the record has entries.
int32_t destinationCount(const OplWlmInfo* record) {
    if (!record) return 0;
    return std::clamp<int32_t>(record->destinationCount, 0, OPL_MAX_DESTINATIONS);
}

// What an answer from a destination may take at most: a destination is not a
// Server of the configuration and has no ServerIOTimeout of its own, so it
// gets the default of one rather than no bound (a destination that accepts
// and never answers would otherwise hold the request for ever).
constexpr int64_t DESTINATION_IO_TIMEOUT = 900;

// One attempt on a destination, with the settings of a request that has no
// server group: no 100-continue, no connect time-out of its own, no extended
// handshake.  None when the destination has no transport.
std::optional<int> attemptDestination(OVRequest* request, const OplDestination& destination) {
    const TransportServerRef reference{destination.hostname, destination.port, destination.protocol};
    Transport* transport = transportCacheGetTransport(&reference);
    if (!transport) return std::nullopt;
    request->transport = transport;
    return orvaneExecute(request, 0, 0, DESTINATION_IO_TIMEOUT, 0, transportGetConnectionTTL(transport), 0);
}

}  // namespace

int orvaneWlmWriteRequestReadResponse(OVRequest* request) {
    RequestInfo* info = request->requestInfo;
    const auto* record = static_cast<const OplWlmInfo*>(request->wlmInfo);
    const int32_t count = destinationCount(record);
    int last = OV_NO_RETRY;
    for (int32_t index = 0; index < count; ++index) {
        const std::optional<int> attempted = attemptDestination(request, record->destinations[index]);
        if (!attempted) continue;
        int rc = last = *attempted;
        if (rc == OV_SERVER_BUSY) {
            if (index < count - 1) {
                htclientSetStream(request->client, nullptr);
                continue;
            }
            rc = OV_OK;  // the last busy answer goes to the browser
        }
        if (orvaneResultEndsRequest(rc)) {
            if (rc != OV_CLIENT_ERROR) orvaneSetState(info, 0);
            return rc;
        }
    }
    OV_LOG_ERROR("ov_common: orvaneWriteRequestReadResponse: Failed to find an app server to handle this request");
    if (last == OV_DWLM_UPDATED || last == OV_DWLM_NOT_UPDATED) last = OV_SERVER_ERROR;
    if (last != OV_CLIENT_ERROR) orvaneSetState(info, 0);
    return last;
}
