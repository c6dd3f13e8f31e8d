/*
 * Holds the request handling that does not depend on one web server's own types: the server is
 * reached through a lookup function, a table of host functions and opaque request pointers. It
 * maps result codes to answers, collects the details of a secure connection, sorts response
 * headers, carries the configuration and log over a restart, and drives the ARM records. Over a
 * restart, the old pair is set aside first and then either restored or dropped. For ARM, the
 * process record comes before a request's record, which is started, stopped and destroyed in that
 * order.
 */
#include "as_adapter_common.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "lib_htheader.h"
#include "lib_mpool.h"
#include "ov_arm.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_request_info.h"
#include "ov_result.h"

namespace asadapter {

namespace {

constexpr int HTTP_BAD_REQUEST = 400;
constexpr int HTTP_INTERNAL_SERVER_ERROR = 500;
constexpr int HTTP_SERVICE_UNAVAILABLE = 503;
constexpr int HTTP_REQUEST_ENTITY_TOO_LARGE = 413;

enum class SslModuleKind { Unknown, Native, OpenSSL };
// Decided at the first secure request, kept for the life of the process
// (every thread reaches the same answer, so a race on it is harmless in
// effect; the atomic keeps it defined).
std::atomic<SslModuleKind> sslModuleKind{SslModuleKind::Unknown};

struct CipherName {
    const char* longName;
    const char* shortName;
};

// The table can be read in one direction only: "SSL_RC4_128_WITH_MD5" and
// "SSL_RSA_WITH_RC4_128_MD5" both give "RC4-MD5", so a short name does not lead back to one long
// name.
const CipherName CIPHER_NAMES[] = {
    {"SSL_DES_192_EDE3_CBC_WITH_MD5", "DES-CBC3-MD5"},
    {"SSL_RC4_128_WITH_MD5", "RC4-MD5"},
    {"SSL_RC2_CBC_128_CBC_WITH_MD5", "RC2-MD5"},
    {"SSL_DES_64_CBC_WITH_MD5", "DES-CBC-MD5"},
    {"SSL_RC4_128_EXPORT40_WITH_MD5", "EXP-RC4-MD5"},
    {"SSL_RC2_CBC_128_CBC_EXPORT40_WITH_MD5", "EXP-RC2-MD5"},
    {"SSL_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    {"SSL_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
    {"SSL_RSA_WITH_RC4_128_MD5", "RC4-MD5"},
    {"SSL_RSA_WITH_DES_CBC_SHA", "DES-CBC-SHA"},
    {"SSL_RSA_EXPORT_WITH_RC4_40_MD5", "EXP-RC4-MD5"},
    {"SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5", "EXP-RC2-CBC-MD5"},
    {"TLS_RSA_EXPORT1024_WITH_RC4_56_SHA", "EXP1024-RC4-SHA"},
    {"TLS_RSA_EXPORT1024_WITH_DES_CBC_SHA", "EXP1024-DES-CBC-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
};

// A variable the server does not know comes back from the lookup as null and stays null here,
// which keeps "absent" apart from "empty".
const char* poolCopy(MPool* pool, const char* text) { return text ? mpoolStrdup(pool, text) : nullptr; }

// The Base64 body of a PEM certificate: the lines between the marker
// lines, joined.  Text after the last line feed is not part of it.
const char* certificateBody(MPool* pool, const char* pem) {
    if (!pem || !*pem) return nullptr;
    std::string body;
    const char* line = pem;
    for (const char* end = std::strchr(line, '\n'); end; line = end + 1, end = std::strchr(line, '\n')) {
        std::string text(line, static_cast<size_t>(end - line));
        // Lines may end in CR LF; a CR left in place would end up inside the joined Base64 text.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.find("-----") == std::string::npos) body += text;
    }
    return mpoolStrdup(pool, body.c_str());
}

// The first `lengthText` (decimal) characters of the certificate body.
const char* certificatePrefix(MPool* pool, const char* body, const char* lengthText) {
    // The length is text from the server, so it is bounded on both sides: a negative one becomes
    // 0, text that is no number reads as 0, and one beyond the body is cut to the body. With "5"
    // and a body of 3 characters, take is 3 and 4 bytes are allocated.
    const long length = std::strtol(lengthText, nullptr, 10);
    const size_t take = length < 0 ? 0 : std::min(static_cast<size_t>(length), std::strlen(body));
    char* copy = static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(take + 1)));
    if (copy) {
        std::memcpy(copy, body, take);
        copy[take] = '\0';
    }
    return copy;
}

}  // namespace

// A status can travel in either value of the pair. A bad request gives AS_DONE with 400 in the
// second, a busy server gives 503 in the first, and OV_NO_RETRY puts 500 in both. A finished main
// request answers AS_DONE but a subrequest AS_OK. A code without a case of its own becomes 500 in
// the first value.
Answer answerFor(int rc, bool subrequest) {
    switch (rc) {
        case OV_OK:
            return {subrequest ? AS_OK : AS_DONE, 0};
        case OV_DECLINED:
            return {AS_DECLINED, 0};
        case OV_BAD_REQUEST:
        case OV_CLIENT_ERROR:
            return {AS_DONE, HTTP_BAD_REQUEST};
        case OV_SERVER_BUSY:
            return {HTTP_SERVICE_UNAVAILABLE, 0};
        case OV_POST_TOO_LARGE:
            return {HTTP_REQUEST_ENTITY_TOO_LARGE, 0};
        case OV_NO_RETRY:
            return {HTTP_INTERNAL_SERVER_ERROR, HTTP_INTERNAL_SERVER_ERROR};
        default:
            return {HTTP_INTERNAL_SERVER_ERROR, 0};
    }
}

// Returns either a table entry or the argument itself, so the result may live no longer than name
// does; fillSecureDetails copies it into the pool. name must not be null.
const char* normalizeCipher(const char* name) {
    for (const CipherName& c : CIPHER_NAMES)
        if (std::strcmp(name, c.longName) == 0) return c.shortName;
    return name;
}

// The two kinds of SSL module use different variable names and certificate forms. The native
// branch translates the cipher name and cuts the certificate body to its given length; the OpenSSL
// branch takes the cipher as it is and extracts the body from PEM. The texts are copied into the
// request's pool, so they do not depend on how long the server keeps its own.
void fillSecureDetails(RequestInfo* info, SslVariableLookup lookup, void* request) {
    ExtRequestInfo& ext = info->extRequestInfo;
    MPool* pool = info->pool;
    if (sslModuleKind.load(std::memory_order_relaxed) == SslModuleKind::Unknown) {
        const char* library = lookup(request, "SSL_VERSION_LIBRARY");
        // Just the first 7 characters are compared, so a version after the name does not matter. A
        // server that does not know the variable counts as native.
        sslModuleKind.store(
            library && std::strncmp(library, "OpenSSL", 7) == 0 ? SslModuleKind::OpenSSL : SslModuleKind::Native,
            std::memory_order_relaxed);
    }
    if (sslModuleKind.load(std::memory_order_relaxed) == SslModuleKind::Native) {
        const char* cipher = lookup(request, "SSL_CIPHER");
        // A missing cipher skips the call, since normalizeCipher compares the name without a null
        // test, and the field keeps its earlier value.
        if (cipher) ext.cipherSuite = poolCopy(pool, normalizeCipher(cipher));
        const char* body = lookup(request, "SSL_CLIENT_CERTBODY");
        const char* bodyLength = lookup(request, "SSL_CLIENT_CERTBODYLEN");
        if (body && bodyLength) ext.clientCert = certificatePrefix(pool, body, bodyLength);
        ext.sslSessionID = poolCopy(pool, lookup(request, "SSL_CLIENT_SESSIONID"));
    } else {
        ext.cipherSuite = poolCopy(pool, lookup(request, "SSL_CIPHER"));
        ext.sslSessionID = poolCopy(pool, lookup(request, "SSL_SESSION_ID"));
        ext.clientCert = certificateBody(pool, lookup(request, "SSL_CLIENT_CERT"));
    }
}

// Only names of content-* and transfer-* headers have a role: every header
// of every answer passes here, and most are sorted out by their first letter.
ResponseHeaderRole responseHeaderRole(const char* name, const char* value) {
    // Setting bit 0x20 lowers an ASCII capital: 'C' is 0x43 and becomes 0x63, 'c'. An empty name
    // gives 0x20, fits neither letter and ends as other.
    const unsigned first = static_cast<unsigned char>(*name) | 0x20u;
    if (first == 'c') {
        if (htheaderNameIs(name, "content-type")) {
            OV_LOG_DEBUG("mod_app_server_http: cb_write_headers: Setting Content-type to %s", value);
            return ResponseHeaderRole::contentType;
        }
        if (htheaderNameIs(name, "content-language")) {
            OV_LOG_DEBUG("mod_app_server_http: cb_write_headers: Setting Content-language to %s", value);
            return ResponseHeaderRole::contentLanguage;
        }
        if (htheaderNameIs(name, "content-encoding")) {
            OV_LOG_DEBUG("mod_app_server_http: cb_write_headers: Setting Content-encoding to %s", value);
            return ResponseHeaderRole::contentEncoding;
        }
    } else if (first == 't' && htheaderNameIs(name, "transfer-encoding")) {
        OV_LOG_DEBUG("mod_app_server_http: cb_write_headers: Skipping the transfer-encoding header");
        return ResponseHeaderRole::transferEncoding;
    }
    OV_LOG_DEBUG("mod_app_server_http: cb_write_headers: Adding header %s value is %s", name, value);
    return ResponseHeaderRole::other;
}

namespace {

struct SetAside {
    Config* config = nullptr;
    Log* log = nullptr;  // null: the static log was in use
};
SetAside setAside;

// A log is closed only if nothing can still be using it as the current one. The static initial log
// is excluded too, because it was not opened for a configuration.
void closeUnlessCurrent(Log* log) {
    if (log && log != &initialLog && log != ovLog.load()) logClose(log);
}

}  // namespace

// Whatever an earlier restart left behind is released first, as overwriting the pointers would
// lose it. Afterwards there is no configuration, and logging goes to the initial log until a new
// one is set.
void setAsideForRestart() {
    dropSetAside();
    setAside.config = ovConfig.exchange(nullptr);
    Log* log = ovLog.exchange(&initialLog);
    setAside.log = log != &initialLog ? log : nullptr;
}

// Returns false when no earlier configuration was set aside, as at a first start; the caller then
// has nothing to fall back on.
bool restoreAfterFailedRestart() {
    if (!setAside.config) return false;
    // The exchange puts the old configuration in place before the failed one is destroyed, so
    // ovConfig does not point at a destroyed object in between.
    configDestroy(ovConfig.exchange(setAside.config));
    if (setAside.log) {
        // The swap has to come before the close: closeUnlessCurrent compares with ovLog and would
        // spare the failed log while that was still current.
        Log* failed = ovLog.exchange(setAside.log);
        closeUnlessCurrent(failed);
    }
    OV_LOG_ERROR("mod_app_server_http: as_init: the plug-in configuration could not be read again; serving with "
                 "the previous one");
    // Cleared without destroying anything, because the objects belong to ovConfig and ovLog again;
    // a later dropSetAside must not release them.
    setAside = {};
    return true;
}

// Each pointer is set to null as it is handed over, so a second call finds nothing left to release
// twice.
void dropSetAside() {
    configDestroy(std::exchange(setAside.config, nullptr));
    closeUnlessCurrent(std::exchange(setAside.log, nullptr));
}

namespace {

// Request threads of one process race to create its record.
std::mutex armProcessMutex;

ArmReqArgs* armRequestOf(RequestInfo* info) { return static_cast<ArmReqArgs*>(info->armRequest); }

}  // namespace

// The mutex covers the test and the creation together, so two first requests cannot both create a
// record. The slot is filled only after initialization, and a failed armCreate leaves it null, so
// that the next request tries again.
ArmInitArgs* armProcessRecord(ArmInitArgs** slot, const char* webServerVersion) {
    std::lock_guard<std::mutex> guard(armProcessMutex);
    if (*slot) return *slot;
    OV_LOG_DEBUG("mod_app_server_http: as_arm_init pid= %08X", static_cast<unsigned>(getpid()));
    ArmInitArgs* arm = armCreate();
    if (!arm) return nullptr;
    armSetGroupName(arm, webServerVersion);
    char pid[16];
    // The precision pads the number with zeros to ten digits: 1234 becomes "0000001234". Ten
    // digits, a sign and the final zero byte fit in the 16 bytes.
    std::snprintf(pid, sizeof pid, "%.10d", static_cast<int>(armGetPID()));
    armSetProcessIdText(arm, pid);
    _armInitialize(arm);
    *slot = arm;
    return arm;
}

// A request that already has a record keeps it, so calling this again for the same request does
// not replace or leak the first one.
void armAttachRequest(RequestInfo* info, ArmInitArgs** slot, const char* webServerVersion) {
    ArmInitArgs* arm = armProcessRecord(slot, webServerVersion);
    if (!arm || info->armRequest) return;
    info->armRequest = armReqCreate();
    info->armHandle = arm;
}

// The pool and the extended details are prepared before armStart. The caller's correlator, if the
// request brought one, is passed as the parent, which links this transaction to the one that
// caused it.
void armStartRequest(RequestInfo* info, const ArmHost& host, void* request) {
    OV_LOG_DEBUG("mod_app_server_http: as_armStart");
    if (!info->pool) info->pool = mpoolCreate();
    host.fillExtendedInfo(info, request);
    const char* parent = host.incomingHeader(request, "arm_correlator");
    if (parent)
        OV_LOG_DEBUG("mod_app_server_http: as_armStart: incoming arm_correlator header found. arm_correlator : %s",
                     parent);
    else
        OV_LOG_DEBUG("mod_app_server_http: as_armStart: incoming arm_correlator header not found");
    armStart(info, parent);
    // The record is fetched after armStart and tested for null, since a failed start can drop it.
    // The new correlator goes under the same header name the parent was read from, so whatever
    // reads the request's headers next finds this transaction.
    const ArmReqArgs* req = armRequestOf(info);
    if (req && req->started && req->correlatorText[0]) {
        OV_LOG_DEBUG("mod_app_server_http: as_armStart: Adding header arm_correlator: %s", req->correlatorText);
        host.setIncomingHeader(request, "arm_correlator", req->correlatorText);
    }
}

void armEndRequest(RequestInfo* info, int status, const ArmHost& host, void* request) {
    ArmReqArgs* req = armRequestOf(info);
    if (!req) return;
    // A request that has a valid arrival time but was not started yet is started here, so that it
    // is still reported before it ends.
    if (!req->started && req->arrivalTimeValid) {
        armStartRequest(info, host, request);
        req = armRequestOf(info);  // a start that failed drops the record
    }
    // The stop needs the handle kept in the record, so it comes before the destroy. The pointer is
    // then set to null, which makes a second call return early.
    if (req && req->started) armStop(req->transactionHandle, status);
    if (req) armReqDestroy(req);
    info->armRequest = nullptr;
}

// Takes the same mutex as the creation, so a record is not torn down while another thread is
// setting it up. The slot becomes null, so a repeated call does nothing.
void armProcessEnd(ArmInitArgs** slot) {
    std::lock_guard<std::mutex> guard(armProcessMutex);
    if (!*slot) return;
    _armUnInitialize(*slot);
    armDestroy(*slot);
    *slot = nullptr;
}

}  // namespace asadapter
