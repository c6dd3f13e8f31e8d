// The browser's answer from a request's response list: the assembled page
// (head with a recomputed Content-Length, then the body with each include
// replaced by the response retrieved for it), a 304, or the unprocessed
// back-end response.
#include <atomic>
#include <string>

#include "esiRequest.h"
#include "esiResponse.h"
#include "esiResponseInternal.h"
#include "esiUtil.h"

namespace {

// Atomic because esiResponseSetReplyToBrowser may store it while request threads load it. While it
// is null, esiResponseRelay falls back to engineRelay.
std::atomic<esiReplyToBrowserFunc> replyToBrowser{nullptr};

const EsiCallBacks& callbacks() { return *esiGetCallbacks(); }

// Stops at the first callback that fails and returns its code; whatever was set before that stays
// set on the browser's request.
int copySavedHeaders(const esiHdrInfo* info, EsiCoreRequest* browser) {
    ESI_DEBUG("ESI: esiHdrInfoCopy");
    int rc = callbacks().setResponseStatus(browser, info->status);
    if (rc != 0) {
        ESI_ERR("ESI: esiHdrInfoCopy: failed to set status");
        return rc;
    }
    rc = callbacks().setResponseMessage(browser, info->message.c_str());
    if (rc != 0) {
        ESI_ERR("ESI: esiHdrInfoCopy: failed to set message");
        return rc;
    }
    for (const auto& [name, value] : info->headers) {
        rc = callbacks().setResponseHeader(browser, name.c_str(), value.c_str());
        if (rc != 0) {
            ESI_ERR("ESI: esiHdrInfoCopy: failed to set header");
            return rc;
        }
    }
    ESI_DEBUG("ESI: esiHdrInfoCopy: success");
    return 0;
}

// A null value is how this code asks for a header to be dropped, and it asks only when the header
// is present.
void removeHeader(EsiCoreRequest* browser, const char* name) {
    if (callbacks().getResponseHeader(browser, name)) callbacks().setResponseHeader(browser, name, nullptr);
}

// Status 304 and the head only: no body follows, so no body framing.
int send304(EsiCoreRequest* browser, const char* failure) {
    // The status goes first, so a failure here leaves the headers untouched and unsent. The
    // failure text is a format string and must hold exactly one %d for the code.
    const int rc = callbacks().setResponseStatus(browser, 304);
    if (rc != 0) {
        ESI_ERR(failure, rc);
        return rc;
    }
    removeHeader(browser, "Content-Length");
    removeHeader(browser, "Transfer-Encoding");
    return callbacks().writeResponseHeaders(browser);
}

// Adds up what each response in the list reports for itself. Included responses are list entries
// of their own, so no recursion is needed: a template with 100 bytes and includes with 30 and 20
// give 150. The loop ends on the position, not on a null response, and uses its own position so
// that the caller's is not moved.
int64_t totalLiteralBytes(const esiRequest* request) {
    int64_t total = 0;
    int position = 0;
    const int count = esiRequestGetResponseCount(request);
    for (esiResponse* response = esiRequestGetFirstResponse(request, &position); position < count;
         response = esiRequestGetNextResponse(request, &position))
        total += esiResponseGetContentLength(response);
    return total;
}

// The back end's length described the template, not the page.  It is
// rewritten whenever there was one, also when the page comes to 0 bytes:
// a stale length would make the browser wait for bytes that never come.
int rewriteContentLength(esiRequest* request, EsiCoreRequest* browser) {
    if (!callbacks().getResponseHeader(browser, "Content-Length")) return 0;
    const int64_t total = totalLiteralBytes(request);
    // The cast serves only the log text; the header below is built from the full 64-bit total.
    ESI_DETAIL("ESI: esiResponseWrite: Total response size %d", static_cast<int>(total));
    // Cleared before it is set, so the outcome does not depend on whether setResponseHeader
    // replaces or adds.
    callbacks().setResponseHeader(browser, "Content-Length", nullptr);
    return callbacks().setResponseHeader(browser, "Content-Length", std::to_string(total).c_str());
}

// Copies the back-end response through, head first and then piece by piece. A null piece or a
// length below 1 is taken as the end of the body, and the result is then 0.
int engineRelay(EsiCoreRequest* browser) {
    int rc = callbacks().writeResponseHeaders(browser);
    if (rc != 0) {
        ESI_ERR("ESI: esiResponsePassThru: failed to write headers: rc = %d", rc);
        return rc;
    }
    while (true) {
        int length = 0;
        const char* piece = callbacks().readResponseBody(browser, &length);
        if (!piece || length < 1) break;
        rc = callbacks().writeResponseBody(browser, piece, length);
        // A client that has gone away is logged as a warning, not as an error, but the code still
        // goes back to the caller and ends the copying.
        if (rc == 7) {
            ESI_WARN("ESI: esiResponsePassThru: failed to write body client closed connection");
            return rc;
        }
        if (rc != 0) {
            ESI_ERR("ESI: esiResponsePassThru: failed to write body: rc = %d", rc);
            return rc;
        }
    }
    ESI_DEBUG("ESI: esiResponsePassThru: success");
    return 0;
}

}  // namespace

// Takes effect for the next esiResponseRelay that loads the pointer; storing null brings
// engineRelay back.
void esiResponseSetReplyToBrowser(esiReplyToBrowserFunc relay) { replyToBrowser.store(relay); }

namespace {

// The assembled body goes to the browser in batches rather than piece by
// piece: a page of many small pieces would cost a write (and a flush) each,
// and on a kept-alive connection with Nagle's algorithm on, the last small
// piece can wait for the browser's delayed acknowledgement.
class BodyBatch {
public:
    explicit BodyBatch(EsiCoreRequest* browser) : browser_(browser) {}

    // Keeps the bytes in page order: what is held goes out before a piece that does not fit. With
    // 60000 bytes held, adding 10000 would pass 65536, so the 60000 are written and the 10000 are
    // held. A piece of 65536 or more is written directly without a copy, and the buffer is empty
    // whenever that happens.
    int add(const char* data, int length) {
        if (length <= 0) return 0;
        if (buffer_.size() + static_cast<size_t>(length) > LIMIT) {
            const int rc = flush();
            if (rc != 0) return rc;
        }
        if (static_cast<size_t>(length) >= LIMIT) return write(data, length);
        buffer_.append(data, static_cast<size_t>(length));
        return 0;
    }

    // Must be called after the last add, since nothing is written on destruction. The buffer is
    // emptied even when the write fails, so the same bytes are not sent twice.
    int flush() {
        if (buffer_.empty()) return 0;
        const int rc = write(buffer_.data(), static_cast<int>(buffer_.size()));
        buffer_.clear();
        return rc;
    }

private:
    static constexpr size_t LIMIT = 64 * 1024;

    int write(const char* data, int length) {
        const int rc = callbacks().writeResponseBody(browser_, data, length);
        if (rc != 0) ESI_DEBUG("ESI: esiResponseWriteBody: write body error: rc = %d", rc);
        return rc;
    }

    EsiCoreRequest* browser_;
    std::string buffer_;
};

// Walks the page depth first, with one position shared by all levels of the recursion. The
// response list must therefore be in the order in which the includes are met: if T includes A and
// B, and A includes C, the list has to be T, A, C, B.
int writeBody(esiResponse* response, esiRequest* request, int* position, int* counter, BodyBatch& batch) {
    // Kept in a local because nested calls raise the shared counter; the number only labels the
    // log lines.
    const int call = ++*counter;
    // An include without a response adds nothing and is no failure, so the rest of the page is
    // still written.
    if (!response) {
        ESI_DEBUG("ESI: esiResponseWriteBody (%d): no response to write", call);
        return 0;
    }
    for (const esiResponseEle& element : response->elements) {
        if (element.kind == ESI_ELEMENT_DATA) {
            ESI_DEBUG("ESI: esiResponseWriteBody (%d): writing %d characters", call, element.length);
            const int rc = batch.add(element.data, element.length);
            if (rc != 0) return rc;
            continue;
        }
        // Each element that is not data uses up exactly one response, even a null one; skipping
        // that step would shift all later includes.
        esiResponse* included = esiRequestGetNextResponse(request, position);
        const int rc = writeBody(included, request, position, counter, batch);
        if (rc != 0) {
            ESI_DEBUG("ESI: esiResponseWriteBody (%d): failed", call);
            return rc;
        }
    }
    ESI_DEBUG("ESI: esiResponseWriteBody (%d): success", call);
    return 0;
}

}  // namespace

// The position must be the one left by fetching this response, so that the next fetch yields its
// first include. After a failure the held bytes are dropped, not flushed.
int esiResponseWriteBody(esiResponse* response, esiRequest* request, int* position, int* counter) {
    BodyBatch batch(esiRequestGetCbArg(request));
    const int rc = writeBody(response, request, position, counter, batch);
    return rc != 0 ? rc : batch.flush();
}

int esiResponsePassThru(esiRequest* request, EsiCoreRequest* browser) {
    ESI_DEBUG("ESI: esiResponsePassThru");
    if (esiRequestShouldSend304(request)) {
        ESI_DETAIL("ESI: esiResponsePassThru: sending 304 (Not Modified)");
        return send304(browser, "ESI: esiResponsePassThru: failed to set status to 304: rc = %d");
    }
    return esiResponseRelay(browser);
}

int esiResponseRelay(EsiCoreRequest* browser) {
    // Loaded once, so the pointer tested is also the one called, even if another is stored in
    // between.
    const esiReplyToBrowserFunc relay = replyToBrowser.load();
    if (!esiResponseGetOldByPass() && relay) {
        const int rc = relay(browser);
        ESI_TRACE("ESI: esiResponsePassThru rc=%d\n", rc);
        return rc;
    }
    return engineRelay(browser);
}

int esiResponseWrite(esiRequest* request) {
    if (!request) return -1;
    // Has to precede the next line, which reads the argument that all later writes go to.
    if (EsiCoreRequest* original = esiRequestGetOrigCbArg(request)) esiRequestSetCbArg(request, original);
    EsiCoreRequest* browser = esiRequestGetCbArg(request);
    if (esiRequestByPassESI(request)) return esiResponsePassThru(request, browser);
    ESI_DEBUG("ESI: esiResponseWrite");
    int position = 0;
    esiResponse* first = esiRequestGetFirstResponse(request, &position);
    if (!first) return -1;
    // Done before the 304 and the length are dealt with, because the saved headers may bring in a
    // Content-Length that those steps must remove or rewrite.
    if (esiRequestShouldCopyHeaders(request) && first->hdrInfo) {
        const int rc = copySavedHeaders(first->hdrInfo.get(), browser);
        if (rc != 0) return rc;
    }
    if (esiRequestShouldSend304(request)) {
        ESI_DETAIL("ESI: esiResponseWrite: sending 304 (Not Modified)");
        return send304(browser, "ESI: esiResponseWrite: failed to set status to 304: rc = %d");
    }
    int rc = rewriteContentLength(request, browser);
    if (rc == 0) rc = callbacks().writeResponseHeaders(browser);
    if (rc != 0) {
        ESI_DEBUG("ESI: esiResponseWrite: failed to write headers: rc = %d", rc);
        return rc;
    }
    int counter = 0;
    // The position still stands where fetching the first response left it; the length calculation
    // did not move it.
    rc = esiResponseWriteBody(first, request, &position, &counter);
    ESI_DEBUG(rc == 0 ? "ESI: esiResponseWrite: success" : "ESI: esiResponseWrite: failed to write body");
    return rc;
}
