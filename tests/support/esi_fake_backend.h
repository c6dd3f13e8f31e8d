// Back ends behind the fake request core of esi_fake_core.h: pages and
// fragments by URL, what each exchange sent, and invalidation servlets
// whose connections the test drives message by message.  The engine sees
// them only through its callback table.  Header only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "esiEngine.h"
#include "esiMonitor.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "esi_fake_core.h"

// One answer of a back end.
struct FakeAnswer {
    int status = 200;
    FakeHeaders headers;
    std::string body;
    int exchangeResult = 0;  // a core status other than 0: the exchange failed
};

// What one exchange sent to the back end.
struct FakeExchange {
    std::string url;
    std::string query;
    FakeHeaders headers;
    FakeHeaders cookies;
};

// The two bodies of one servlet connection: what the servlet sends (read
// by the monitor) and what the monitor answers.
class FakeServletConnection {
public:
    void send(const std::string& bytes) {
        std::lock_guard<std::mutex> guard(mutex_);
        toMonitor_.push_back(bytes);
        changed_.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> guard(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // The next piece for the monitor; empty once closed.
    std::string nextPiece() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !toMonitor_.empty(); });
        if (toMonitor_.empty()) return {};
        std::string piece = std::move(toMonitor_.front());
        toMonitor_.pop_front();
        return piece;
    }
    void reply(const char* bytes, int length) {
        std::lock_guard<std::mutex> guard(mutex_);
        replies_.emplace_back(bytes, static_cast<size_t>(length));
        changed_.notify_all();
    }
    // Waits (generously) until the monitor has written count chunks.
    std::vector<std::string> waitForReplies(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return replies_.size() >= count; });
        return replies_;
    }
    std::vector<std::string> replies() {
        std::lock_guard<std::mutex> guard(mutex_);
        return replies_;
    }
    bool closed() {
        std::lock_guard<std::mutex> guard(mutex_);
        return closed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> toMonitor_;
    std::vector<std::string> replies_;
    bool closed_ = false;
};

// A fake core request that also knows the server that answered it and,
// for a monitor's request, its servlet connection.
struct FakeBackendRequest : FakeCoreRequest {
    std::string server;
    std::shared_ptr<FakeServletConnection> servlet;
    std::string piece;  // the last piece handed to the engine
};

class FakeBackend {
public:
    FakeBackend() {
        current() = this;
        table_ = fake_core::table();
        table_.requestCreate = [] { return static_cast<EsiCoreRequest*>(new FakeBackendRequest); };
        table_.myRequestCopy = [](EsiCoreRequest* r) -> EsiCoreRequest* {
            auto* copy = new FakeBackendRequest;
            copy->requestHeaders = of(r)->requestHeaders;
            return copy;
        };
        table_.myRequestDup = [](EsiCoreRequest* r) -> EsiCoreRequest* {
            std::lock_guard<std::mutex> guard(current()->mutex_);
            current()->duplicates_.push_back(std::make_unique<FakeBackendRequest>(*of(r)));
            return current()->duplicates_.back().get();
        };
        table_.requestDestroy = [](EsiCoreRequest* r) { delete of(r); };
        table_.getRequestServerGroupNumberOfMarkedUpServers = [](EsiCoreRequest*) {
            return current()->serversUp.load();
        };
        table_.getRequestServer = [](EsiCoreRequest* r) { return of(r)->server.c_str(); };
        table_.orvaneWriteRequestReadResponse = [](EsiCoreRequest* r, int, int) { return current()->exchange(of(r)); };
        table_.readResponseBody = [](EsiCoreRequest* r, int* length) -> const char* {
            FakeBackendRequest* request = of(r);
            if (!request->servlet) return fake_core::table().readResponseBody(r, length);
            request->piece = request->servlet->nextPiece();
            *length = static_cast<int>(request->piece.size());
            return request->piece.empty() ? nullptr : request->piece.data();
        };
        table_.writeRequestBody = [](EsiCoreRequest* r, const char* bytes, int length) {
            if (!of(r)->servlet || of(r)->servlet->closed()) return -1;
            of(r)->servlet->reply(bytes, length);
            return 0;
        };
        table_.killESISocket = [](EsiCoreRequest* r) {
            if (of(r)->servlet) of(r)->servlet->close();
            return 0;
        };
        esiMonitorSetWaker([](EsiCoreRequest* r) {
            if (of(r)->servlet) of(r)->servlet->close();
        });
        esiResponseSetReplyToBrowser([](EsiCoreRequest* r) {
            ++of(r)->relayCalls;
            return 0;
        });
    }
    ~FakeBackend() {
        esiMonitorShutdown();
        esiResponseSetReplyToBrowser(nullptr);
        esiMonitorSetWaker(nullptr);
        esiRulesCacheInvalidate();
        esiResponseCacheInvalidate();
        current() = nullptr;
    }
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // Initialises the engine on this table, as a configuration load does.
    int init(int maxDepth = 10, int32_t cacheBytes = 1024 * 1024, bool monitors = false, bool passCookies = false) {
        const int rc = esiInit("OV-ESI", maxDepth, cacheBytes, monitors, 6, passCookies, &table_, false, false);
        esiResponseCacheInvalidate();
        esiResponseCacheResetCounters();
        esiRulesCacheResetCounters();
        return rc;
    }

    // Answers for a URL path with its query ("/frag?a=1" or "/frag").
    void serve(const std::string& url, FakeAnswer answer) {
        std::lock_guard<std::mutex> guard(mutex_);
        answers_[url] = std::move(answer);
    }
    // An ESI page or fragment: parsed, and cached under "URL" when asked.
    void serveEsi(const std::string& url, const std::string& body, bool cacheable = false,
                  const std::string& extraControl = "") {
        std::string control = "content=\"ESI/1.0\"";
        if (cacheable) control += ", cacheid=\"URL\", max-age=300";
        if (!extraControl.empty()) control += ", " + extraControl;
        serve(url, {200, {{"Surrogate-Control", control}, {"Content-Length", std::to_string(body.size())}}, body});
    }

    std::vector<FakeExchange> exchanges() {
        std::lock_guard<std::mutex> guard(mutex_);
        return exchanges_;
    }
    int exchangesFor(const std::string& url) {
        int n = 0;
        for (const FakeExchange& e : exchanges()) n += e.url == url;
        return n;
    }
    // The servlet connections opened so far, in order.
    std::vector<std::shared_ptr<FakeServletConnection>> servlets() {
        std::lock_guard<std::mutex> guard(mutex_);
        return servlets_;
    }

    // The browser's request for url (with an optional query).
    static FakeBackendRequest browserRequest(const std::string& url, const char* query = nullptr) {
        FakeBackendRequest request;
        request.url = url;
        if (query) request.query = query;
        request.setRequestHeader("Host", "shop.example");
        return request;
    }

    std::atomic<int> serversUp{1};
    std::vector<std::string> servletServers{"server1"};  // who answers the next servlet requests, in turn
    int servletStatus = 200;

private:
    static FakeBackendRequest* of(EsiCoreRequest* r) { return static_cast<FakeBackendRequest*>(r); }
    static FakeBackend*& current() {
        static FakeBackend* backend = nullptr;
        return backend;
    }

    int exchange(FakeBackendRequest* request) {
        std::lock_guard<std::mutex> guard(mutex_);
        exchanges_.push_back({request->url, request->query.value_or(""), request->requestHeaders, request->cookies});
        if (request->url == ESI_INVALIDATOR_PATH) return openServlet(request);
        const std::string key =
            request->url + (request->query && !request->query->empty() ? "?" + *request->query : "");
        auto it = answers_.find(key);
        FakeAnswer answer = it != answers_.end() ? it->second : FakeAnswer{404, {}, "not found"};
        if (answer.exchangeResult != 0) return answer.exchangeResult;
        request->status = answer.status;
        request->message = answer.status == 200 ? "OK" : "Other";
        request->responseHeaders = answer.headers;
        request->bodyPieces = {answer.body};
        request->nextPiece = 0;
        request->server = "server1";
        return 0;
    }

    int openServlet(FakeBackendRequest* request) {
        request->status = servletStatus;
        request->server = servletServers[nextServlet_++ % servletServers.size()];
        request->servlet = std::make_shared<FakeServletConnection>();
        servlets_.push_back(request->servlet);
        return 0;
    }

    EsiCallBacks table_{};
    std::mutex mutex_;
    std::map<std::string, FakeAnswer> answers_;
    std::vector<FakeExchange> exchanges_;
    std::vector<std::unique_ptr<FakeBackendRequest>> duplicates_;
    std::vector<std::shared_ptr<FakeServletConnection>> servlets_;
    size_t nextServlet_ = 0;
};
