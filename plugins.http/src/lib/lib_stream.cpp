/*
 * Opens, uses and closes one connection on a socket that the caller has already connected. An open
 * makes the Stream record, runs the TLS handshake through the kstFunctions table when a security
 * configuration is given, and only then puts the buffered I/O handle on top. Reads, writes,
 * flushes and state queries then go through that handle or the record's own fields. Ownership of
 * the socket turns on the result: a failed open leaves it with the caller, while after a
 * successful one destroyStream ends it. The functions that take a Stream accept null and answer
 * with a neutral or failure value.
 */
#include "lib_stream.h"

#include <unistd.h>
#include <cstring>
#include <new>

#include "lib_rio.h"
#include "lib_security.h"
#include "lib_security_config.h"
#include "ov_log.h"

namespace {

// Stands in for a subject or serial number that the kit did not supply.
constexpr const char* NO_INFORMATION = "No Information Available";

void logKitFailure(const char* operation, int rc) {
    OV_LOG_ERROR("lib_stream: openStream: Failed in %s: %s(kst rc = %d)", operation, kstErrorText(rc), rc);
}

// The secure half of openStream: a secure socket on the connected socket,
// handshake bounded by handshakeTimeout, later I/O by timeout.
int openSecure(Stream* stream, HTSecurityConfig* config, const char* peerHostName, int64_t handshakeTimeout,
               int64_t timeout) {
    const KstFunctionTable& kit = kstFunctions;
    // These are function pointers, so each one openSecure calls itself is tested before the first
    // call. The close and certificate-info pointers are not in this list; the code that uses them
    // tests them on the spot.
    if (!securityLibraryLoaded || !kit.r_kst_secure_soc_open || !kit.r_kst_attribute_set_numeric_value ||
        !kit.r_kst_attribute_set_buffer || !kit.r_kst_secure_soc_init || !kit.r_kst_attribute_get_buffer) {
        OV_LOG_ERROR("lib_stream: openStream: Failed in r_kst_secure_soc_open: %s(kst rc = %d)",
                     "security library not loaded", -1);
        return STREAM_OPEN_TLS_FAILED;
    }
    int rc = kit.r_kst_secure_soc_open(htsecurityConfigGetEnvHandle(config), &stream->secureHandle);
    if (rc != 0) {
        logKitFailure("r_kst_secure_soc_open", rc);
        // discardUnopened closes any non-null handle, so a failed open must leave null here.
        stream->secureHandle = nullptr;
        return STREAM_OPEN_TLS_FAILED;
    }
    rc = kit.r_kst_attribute_set_numeric_value(stream->secureHandle, KST_FD, stream->socket);
    if (rc != 0) {
        logKitFailure("r_kst_attribute_set_numeric_value", rc);
        kst_error(stream->secureHandle);
        return STREAM_OPEN_TLS_FAILED;
    }
    // The kit checks the back end's certificate against the host name the
    // transport connects to, and sends it as the server name.
    if (peerHostName && *peerHostName &&
        (rc = kit.r_kst_attribute_set_buffer(stream->secureHandle, KST_PEER_HOST_NAME, peerHostName, 0)) != 0) {
        logKitFailure("r_kst_attribute_set_buffer", rc);
        kst_error(stream->secureHandle);
        return STREAM_OPEN_TLS_FAILED;
    }
    OV_LOG_DEBUG("lib_stream: openStream: setting KST_USER_DATA (timeout=%d)", static_cast<int>(handshakeTimeout));
    // This record is a local that ends with the function. The kit keeps its own copy, which is why
    // the change after the handshake has to be made through the pointer fetched below and not in
    // this variable.
    KstTimeoutData data = {0, handshakeTimeout};
    rc = kit.r_kst_attribute_set_buffer(stream->secureHandle, KST_USER_DATA, reinterpret_cast<const char*>(&data),
                                        sizeof data);
    if (rc != 0) {
        logKitFailure("r_kst_attribute_set_buffer", rc);
        kst_error(stream->secureHandle);
        return STREAM_OPEN_TLS_FAILED;
    }
    // The result is held back until the timeout record has been updated and the peer's certificate
    // saved, so that the error message for a failed handshake can include the certificate text.
    const int handshakeRc = kit.r_kst_secure_soc_init(stream->secureHandle);
    char* kept = nullptr;
    int keptLength = 0;
    rc = kit.r_kst_attribute_get_buffer(stream->secureHandle, KST_USER_DATA, &kept, &keptLength);
    // A successful call is not enough: the buffer must exist and be at least as long as the
    // record, because the cast below writes into it.
    if (rc != 0 || !kept || keptLength < static_cast<int>(sizeof(KstTimeoutData))) {
        logKitFailure("r_kst_attribute_get_buffer(KST_USER_DATA)", rc);
        kst_error(stream->secureHandle);
        return STREAM_OPEN_TLS_FAILED;
    }
    // The kit hands this copy to the I/O callbacks from now on.
    KstTimeoutData* live = reinterpret_cast<KstTimeoutData*>(kept);
    // From here on the I/O callbacks see the normal timeout in place of the handshake one.
    live->timeout = timeout;
    live->handshakeDone = 1;
    savePartnerCert(stream->secureHandle, &stream->peerCertificate);
    if (handshakeRc != 0) {
        if (handshakeRc == KST_IO_TIMEOUT_RC) OV_LOG_ERROR("lib_stream: timeout during handshake operation");
        OV_LOG_ERROR("lib_stream: openStream: Failed in r_kst_secure_soc_init: %s(kst rc = %d) %s",
                     kstErrorText(handshakeRc), handshakeRc,
                     stream->peerCertificate ? stream->peerCertificate->c_str() : "");
        kst_error(stream->secureHandle);
        return STREAM_OPEN_TLS_FAILED;
    }
    return STREAM_OPEN_OK;
}

// Frees the stream record and its secure socket without touching the
// socket, which stays the caller's after a failed open.
void discardUnopened(Stream* stream) {
    if (stream->secureHandle && kstFunctions.r_kst_secure_soc_close)
        kstFunctions.r_kst_secure_soc_close(&stream->secureHandle);
    delete stream;
}

}  // namespace

Stream* openStream(int socket, int64_t shortTimeout, int64_t timeout, HTSecurityConfig* securityConfig, int* rc) {
    return openStreamTo(socket, shortTimeout, timeout, securityConfig, nullptr, rc);
}

Stream* openStreamTo(int socket, int64_t shortTimeout, int64_t timeout, HTSecurityConfig* securityConfig,
                     const char* peerHostName, int* rc) {
    // With shortTimeout 5 and timeout 120 the handshake gets 5 and later I/O 120; with
    // shortTimeout 0 the handshake gets 120 as well.
    const int64_t handshakeTimeout = shortTimeout > 0 ? shortTimeout : timeout;
    OV_LOG_DEBUG("lib_stream: openStream: Opening the %s stream soc=%d short_t=%ld", securityConfig ? "SSL" : "",
                 socket, static_cast<long>(shortTimeout));
    Stream* stream = new (std::nothrow) Stream;
    if (!stream) {
        OV_LOG_ERROR("lib_stream: openStream: Failed to create stream");
        *rc = STREAM_OPEN_NO_MEMORY;
        return nullptr;
    }
    stream->socket = socket;
    if (securityConfig) {
        int secureRc = openSecure(stream, securityConfig, peerHostName, handshakeTimeout, timeout);
        if (secureRc != STREAM_OPEN_OK) {
            discardUnopened(stream);
            *rc = secureRc;
            return nullptr;
        }
    }
    // The I/O handle comes last because it needs the finished secure socket and the certificate
    // text. If it cannot be made there is no handle to close, so discardUnopened is enough and the
    // socket remains the caller's.
    stream->ioHandle = rdopen(socket, timeout, stream->secureHandle,
                              stream->peerCertificate ? stream->peerCertificate->c_str() : nullptr);
    if (!stream->ioHandle) {
        discardUnopened(stream);
        *rc = STREAM_OPEN_NO_MEMORY;
        return nullptr;
    }
    rsetnormaltimeout(stream->ioHandle, timeout);
    // Passed on as given, even when it is 0 or less; the fallback to timeout above applies to the
    // handshake alone.
    rsetshorttimeout(stream->ioHandle, shortTimeout);
    *rc = STREAM_OPEN_OK;
    return stream;
}

char* readLine(Stream* stream, char* buffer, int size) {
    return stream ? rgets(buffer, size, stream->ioHandle) : nullptr;
}

// The length is set to 0 before the stream is tested, so a null stream also yields a defined
// length. The length pointer itself must not be null.
char* readLineLength(Stream* stream, char* buffer, int size, int* length) {
    *length = 0;
    return stream ? rgetsn(buffer, size, stream->ioHandle, length) : nullptr;
}

// The length is not handed to rputs, only compared with what it returns. It must therefore be the
// count rputs reports for the whole text; any other value gives -1 although output may already
// have been accepted.
int writeLine(Stream* stream, const char* text, int length) {
    if (!stream || !text || length < 0) return -1;
    return rputs(text, stream->ioHandle) == length ? length : -1;
}

// The item size of 1 makes the result of rread a byte count. A short read is passed on as it is,
// but end of data and an error both become -1. A request for 0 bytes is also -1, unlike in
// writeBuffer.
int readBuffer(Stream* stream, char* buffer, int n) {
    if (!stream || n <= 0) return -1;
    int got = rread(buffer, 1, static_cast<size_t>(n), stream->ioHandle);
    return got >= 1 ? got : -1;
}

// All or nothing for the caller: if 60 of 100 bytes are accepted the result is -1, and the 60 is
// not reported. Repeating the call after -1 could therefore send bytes twice.
int writeBuffer(Stream* stream, const char* data, int n) {
    if (!stream || n < 0) return -1;
    if (n == 0) return 0;
    return rwrite(data, 1, static_cast<size_t>(n), stream->ioHandle) == n ? n : -1;
}

// The result is 1 even for a null stream and does not reflect what rflush returned.
int flushStream(Stream* stream) {
    OV_LOG_DEBUG("lib_stream: flushStream: Flushing the stream");
    if (stream) rflush(stream->ioHandle);
    return 1;
}

int flushStreamOutput(Stream* stream) {
    if (stream) rflushout(stream->ioHandle);
    return 1;
}

int streamReleaseBuffers(Stream* stream) { return stream ? rrelease(stream->ioHandle) : 0; }

// With an I/O handle the socket is left to rclose; the direct close serves a record that has no
// handle. Doing both would risk closing a descriptor number that has been reused since.
int destroyStream(Stream* stream) {
    if (!stream) return 1;
    OV_LOG_DEBUG("lib_stream: destroyStream: Destroying the stream");
    if (stream->ioHandle) {
        rclose(stream->ioHandle);
    } else if (stream->socket >= 0) {
        ::close(stream->socket);
    }
    // The secure socket goes after the I/O handle, which was opened on top of it. A failure here
    // is logged, and the record is freed all the same.
    if (stream->secureHandle && kstFunctions.r_kst_secure_soc_close) {
        int rc = kstFunctions.r_kst_secure_soc_close(&stream->secureHandle);
        if (rc != 0)
            OV_LOG_ERROR("lib_stream: destroyStream: Failed in r_kst_secure_soc_close: %s(kst rc = %d)",
                         kstErrorText(rc), rc);
    }
    delete stream;
    return 1;
}

void destroyStreamData(void* stream) { destroyStream(static_cast<Stream*>(stream)); }

int streamIsClosing(const Stream* stream) { return stream ? stream->closing : 0; }

int setStreamIsClosing(Stream* stream, int flag) {
    if (!stream) return 0;
    stream->closing = flag;
    return 1;
}

int closeStreamSocket(Stream* stream) { return stream ? rstop(stream->ioHandle) : 0; }
int streamTimedOut(const Stream* stream) { return stream ? rtimedOut(stream->ioHandle) : 0; }
int streamErrno(const Stream* stream) { return stream ? rerrno(stream->ioHandle) : 0; }
int streamGetSocket(const Stream* stream) { return stream ? stream->socket : -1; }
RioHandle* streamGetIOHandle(const Stream* stream) { return stream ? stream->ioHandle : nullptr; }
int64_t streamGetLastUsed(const Stream* stream) { return stream ? stream->lastUsed : 0; }

int streamSetLastUsed(Stream* stream, int64_t when) {
    if (!stream) return 0;
    stream->lastUsed = when;
    return 1;
}

// The pointer leads into the stream's own string, so it must not be used after destroyStream. It
// is null for plain HTTP and when no certificate could be read.
const char* streamGetPeerCertificate(const Stream* stream) {
    return stream && stream->peerCertificate ? stream->peerCertificate->c_str() : nullptr;
}

// Scans the certificate elements for the subject and the serial number. With a subject "CN=a" and
// no serial the text is "PARTNER CERTIFICATE DN=CN=a, Serial=No Information Available". When the
// elements cannot be had, 0 is returned and the text keeps its earlier value; openSecure does not
// treat that as a failed open.
int savePartnerCert(void* secureHandle, std::optional<std::string>* text) {
    if (!secureHandle || !text || !kstFunctions.r_kst_attribute_get_cert_info) return 0;
    KstCertElement* elements = nullptr;
    int count = 0;
    if (kstFunctions.r_kst_attribute_get_cert_info(secureHandle, KST_PARTNER_CERT_INFO, &elements, &count) != 0 ||
        !elements)
        return 0;
    std::string dn = NO_INFORMATION;
    std::string serial = NO_INFORMATION;
    for (int i = 0; i < count; ++i) {
        const KstCertElement& e = elements[i];
        if (!e.data) continue;
        // A positive length is taken as given, so the data need not end in NUL; otherwise the data
        // is measured as a C string. If a type occurs twice, the later element wins.
        std::string value(e.data, e.length > 0 ? static_cast<size_t>(e.length) : std::strlen(e.data));
        if (e.type == KST_CERT_SUBJECT_DN) dn = value;
        if (e.type == KST_CERT_SERIAL_NUMBER) serial = value;
    }
    try {
        *text = "PARTNER CERTIFICATE DN=" + dn + ", Serial=" + serial;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}
