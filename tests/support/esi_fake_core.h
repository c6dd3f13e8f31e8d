// A small in-memory request core for the ESI engine's tests: the engine's
// callback table over plain records, recording what the engine writes to
// the browser and what it logs.  Header only: every test program is its own.
#pragma once

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "esiCallbacks.h"
#include "esiUtil.h"

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// One request with what the engine reads, what it may change and a record of what it wrote, so a
// test can fill it in, run the engine and then inspect the same object. The plain value members
// make a copy complete, counters and read position included, and the copy and duplicate entries of
// the table rely on that.
struct FakeCoreRequest {
    // The browser's request, and what goes to the back end.
    std::string method = "GET";
    std::string scheme = "http";
    std::string url = "/";
    // Unset and empty are different: through text() an unset query reads as a null pointer, an
    // empty one as "".
    std::optional<std::string> query;
    FakeHeaders requestHeaders;
    FakeHeaders cookies;
    // The back end's response as the engine reads it.
    int status = 200;
    std::string message = "OK";
    FakeHeaders responseHeaders;
    std::vector<std::string> bodyPieces;
    // Index of the next piece to hand out. Reading only moves it forward, so a new body needs it
    // set back to 0, as FakeBackend::exchange does.
    size_t nextPiece = 0;
    // What the browser was sent.
    int headWrites = 0;
    // Counts accepted calls, not bytes: two writes of 10 bytes give 2 here and 20 bytes in
    // writtenBody.
    int bodyWrites = 0;
    int writtenStatus = 0;
    // A snapshot taken when the head is written; later changes to responseHeaders do not show
    // here.
    FakeHeaders writtenHeaders;
    std::string writtenBody;
    // What the body write callback returns. The bytes are recorded first, so a simulated failure
    // still leaves them in writtenBody.
    int writeBodyResult = 0;
    // Raised by the reply hook that FakeBackend installs, not by the table below.
    int relayCalls = 0;
    int streamEnds = 0;

    // Appends without replacing. Lookups return the first match, so a second value under the same
    // name stays hidden behind the first.
    void setRequestHeader(const std::string& name, const std::string& value) {
        requestHeaders.emplace_back(name, value);
    }
    void setCookie(const std::string& name, const std::string& value) { cookies.emplace_back(name, value); }
    const char* writtenHeader(const std::string& name) const { return find(writtenHeaders, name); }
    // Tells a header sent twice from one sent once, which writtenHeader cannot show because it
    // stops at the first match. Case is ignored.
    int writtenHeaderCount(const std::string& name) const {
        int n = 0;
        for (const auto& [key, value] : writtenHeaders) n += strcasecmp(key.c_str(), name.c_str()) == 0;
        return n;
    }

    // The first header of that name in any case, or null. The pointer refers to the stored string,
    // so it is good only until that list is changed.
    static const char* find(const FakeHeaders& headers, const std::string& name) {
        for (const auto& [key, value] : headers)
            if (strcasecmp(key.c_str(), name.c_str()) == 0) return value.c_str();
        return nullptr;
    }
    // A null value removes every header of that name: 0 only when one was.
    static int set(FakeHeaders& headers, const char* name, const char* value) {
        // A value is added beside existing ones: setting a name to "a" and then "b" leaves two
        // entries, and find still returns "a". To replace a value, remove the name with null
        // first.
        if (value) {
            headers.emplace_back(name, value);
            return 0;
        }
        const size_t before = headers.size();
        std::erase_if(headers, [&](const auto& h) { return strcasecmp(h.first.c_str(), name) == 0; });
        return headers.size() < before ? 0 : -1;
    }
};

namespace fake_core {

// Guards logLines(). As a static inside an inline function it is a single object however many
// source files include this header, and it exists by its first use.
inline std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}
// Returns the shared list itself, so hold logMutex() for as long as the reference is used.
inline std::vector<std::string>& logLines() {
    static std::vector<std::string> lines;
    return lines;
}

// Formats before taking the lock, so threads wait only for the append. Text beyond 4095 characters
// is cut off; the level prefix is added afterwards and is always whole.
inline void record(const char* level, const char* format, va_list args) {
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> guard(logMutex());
    logLines().push_back(std::string(level) + buffer);
}

// Each logger needs its own variadic function, because the table takes plain function pointers
// without a level argument; the level is fixed here at expansion.
#define FAKE_CORE_LOGGER(name, level)           \
    inline void name(const char* format, ...) { \
        va_list args;                           \
        va_start(args, format);                 \
        record(level, format, args);            \
        va_end(args);                           \
    }
FAKE_CORE_LOGGER(logErr, "ERROR: ")
FAKE_CORE_LOGGER(logWarn, "WARNING: ")
FAKE_CORE_LOGGER(logStats, "STATS: ")
FAKE_CORE_LOGGER(logDetail, "DETAIL: ")
FAKE_CORE_LOGGER(logDebug, "DEBUG: ")
FAKE_CORE_LOGGER(logTrace, "TRACE: ")
#undef FAKE_CORE_LOGGER

inline FakeCoreRequest* of(EsiCoreRequest* request) { return static_cast<FakeCoreRequest*>(request); }
// Keeps the difference between no value and an empty one. The pointer lasts until the optional is
// changed.
inline const char* text(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

inline const EsiCallBacks& table() {
    // The entries are matched to the fields of EsiCallBacks by position, so their order must
    // follow that struct. Swapping two entries of the same signature would still compile.
    // FakeCoreRequest has no virtual destructor, so a table that creates a derived type must
    // replace the destroy entry too, as FakeBackend does.
    static const EsiCallBacks callbacks = {
        []() -> EsiCoreRequest* { return new FakeCoreRequest; },
        [](EsiCoreRequest* r) -> EsiCoreRequest* { return new FakeCoreRequest(*of(r)); },
        [](EsiCoreRequest* r) -> EsiCoreRequest* { return new FakeCoreRequest(*of(r)); },
        [](EsiCoreRequest* r) { delete of(r); },
        [](EsiCoreRequest* r) { ++of(r)->streamEnds; },
        [](EsiCoreRequest*) -> const char* { return "group"; },
        [](EsiCoreRequest*, const char*) { return 0; },
        [](EsiCoreRequest*) { return 1; },
        [](EsiCoreRequest*) -> const char* { return "server"; },
        [](EsiCoreRequest*) -> EsiCoreVHostGroup* { return nullptr; },
        [](EsiCoreRequest*, EsiCoreVHostGroup*) { return 0; },
        [](EsiCoreRequest* r) { return of(r)->method.c_str(); },
        [](EsiCoreRequest* r, const char* v) { return of(r)->method = v, 0; },
        [](EsiCoreRequest* r) { return of(r)->scheme.c_str(); },
        [](EsiCoreRequest* r, const char* v) { return of(r)->scheme = v, 0; },
        [](EsiCoreRequest* r) { return of(r)->url.c_str(); },
        [](EsiCoreRequest* r, const char* v) { return of(r)->url = v, 0; },
        [](EsiCoreRequest* r) { return text(of(r)->query); },
        [](EsiCoreRequest* r, const char* v) { return of(r)->query = v, 0; },
        [](EsiCoreRequest*) -> int64_t { return 0; },
        [](EsiCoreRequest*, int32_t) { return 0; },
        [](EsiCoreRequest* r, const char* n) { return FakeCoreRequest::find(of(r)->requestHeaders, n); },
        [](EsiCoreRequest* r, const char* n, const char* v) {
            return FakeCoreRequest::set(of(r)->requestHeaders, n, v);
        },
        [](EsiCoreRequest* r, const char* n) -> const char* {
            // Cookie names are compared with their case, unlike header names; the first match
            // wins.
            for (const auto& [name, value] : of(r)->cookies)
                if (name == n) return value.c_str();
            return nullptr;
        },
        [](EsiCoreRequest* r, const char* c) {
            const std::string cookie(c);
            // Splits at the first '=' only: "id=7=x" becomes name "id" and value "7=x". Without
            // any '=' the whole text is the name and the value is empty.
            const size_t eq = cookie.find('=');
            of(r)->cookies.emplace_back(cookie.substr(0, eq), eq == std::string::npos ? "" : cookie.substr(eq + 1));
            return 0;
        },
        [](EsiCoreRequest*, int, int) { return 0; },
        [](EsiCoreRequest*, const char*, int) { return 0; },
        [](EsiCoreRequest* r) { return of(r)->status; },
        [](EsiCoreRequest* r, int s) { return of(r)->status = s, 0; },
        [](EsiCoreRequest* r) -> int64_t {
            // -1 stands for a response without the header, which keeps it apart from a stated
            // length of 0.
            const char* length = FakeCoreRequest::find(of(r)->responseHeaders, "Content-Length");
            return length ? std::stoll(length) : -1;
        },
        [](EsiCoreRequest* r) { return of(r)->message.c_str(); },
        [](EsiCoreRequest* r, const char* m) { return of(r)->message = m, 0; },
        [](EsiCoreRequest* r, const char* n) { return FakeCoreRequest::find(of(r)->responseHeaders, n); },
        [](EsiCoreRequest* r, const char* n, const char* v) {
            return FakeCoreRequest::set(of(r)->responseHeaders, n, v);
        },
        [](EsiCoreRequest* r, int index, const char** value) -> const char* {
            // Callers can count up from 0 until null comes back; at the end *value is left
            // untouched.
            if (index < 0 || static_cast<size_t>(index) >= of(r)->responseHeaders.size()) return nullptr;
            const auto& header = of(r)->responseHeaders[static_cast<size_t>(index)];
            *value = header.second.c_str();
            return header.first.c_str();
        },
        [](EsiCoreRequest* r, int* length) -> const char* {
            FakeCoreRequest* request = of(r);
            // Only the end of the body gives a null pointer. An empty piece in the list gives
            // length 0 with a non-null pointer.
            if (request->nextPiece >= request->bodyPieces.size()) {
                *length = 0;
                return nullptr;
            }
            // A reference, not a copy: the returned pointer must outlive this call, and it holds
            // as long as bodyPieces is not changed.
            const std::string& piece = request->bodyPieces[request->nextPiece++];
            *length = static_cast<int>(piece.size());
            return piece.data();
        },
        [](EsiCoreRequest* r) {
            FakeCoreRequest* request = of(r);
            // A second head write replaces the recorded status and headers, so headWrites is what
            // reveals it.
            ++request->headWrites;
            request->writtenStatus = request->status;
            request->writtenHeaders = request->responseHeaders;
            return 0;
        },
        [](EsiCoreRequest* r, const char* bytes, int length) {
            // Refused before anything is counted or stored, since the cast below would turn a
            // negative length into a huge size.
            if (length < 0) return -1;
            ++of(r)->bodyWrites;
            of(r)->writtenBody.append(bytes, static_cast<size_t>(length));
            return of(r)->writeBodyResult;
        },
        [](EsiCoreRequest*) { return 0; },
        logErr,
        logWarn,
        logStats,
        logDetail,
        logDebug,
        logTrace,
    };
    return callbacks;
}

}  // namespace fake_core

// Installs the fake table as the engine's, with every log level on, for one
// test; the log it records can be searched.
class FakeEsiCore {
public:
    // The log is cleared before the engine starts, so lines logged during initialisation can be
    // searched too. Log and engine set-up are shared by the whole process, so instances should not
    // overlap.
    explicit FakeEsiCore(int logThreshold = 6, const char* deviceName = "OV-ESI") {
        clearLog();
        esiUtilInit(deviceName, 10, logThreshold, &fake_core::table());
    }
    // The recorded lines outlive the object; they go when clearLog is called or the next instance
    // is built.
    ~FakeEsiCore() { esiUtilInit("OV-ESI", 10, 1, nullptr); }
    FakeEsiCore(const FakeEsiCore&) = delete;
    FakeEsiCore& operator=(const FakeEsiCore&) = delete;

    static void clearLog() {
        std::lock_guard<std::mutex> guard(fake_core::logMutex());
        fake_core::logLines().clear();
    }
    // Number of log lines that contain text.
    static int logCount(const std::string& text) {
        // Counts lines, not occurrences: a line holding the text twice adds 1. The level prefix is
        // part of the line, so "ERROR: " finds every error.
        std::lock_guard<std::mutex> guard(fake_core::logMutex());
        int n = 0;
        for (const std::string& line : fake_core::logLines()) n += line.find(text) != std::string::npos;
        return n;
    }
    static bool logged(const std::string& text) { return logCount(text) > 0; }
};
