// One open connection to a back-end transport: the socket, its buffered I/O
// handle and, for HTTPS, the kit's secure socket with the peer's identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib_conn_records.h"

struct HTSecurityConfig;
struct RioHandle;

struct Stream : ConnRecord {
    int32_t socket = -1;
    RioHandle* ioHandle = nullptr;  // owned
    void* secureHandle = nullptr;   // owned kit secure socket, null for HTTP
    int32_t closing = 0;            // the back end asked to close: never pool
    std::optional<std::string> peerCertificate;
    int64_t lastUsed = 0;  // seconds since the epoch, set when pooled
};

// Result codes of openStream.
constexpr int STREAM_OPEN_OK = 0;
constexpr int STREAM_OPEN_TLS_FAILED = 2;
constexpr int STREAM_OPEN_NO_MEMORY = 3;

// Opens a stream on a connected socket.  securityConfig null means plain
// HTTP.  shortTimeout > 0 bounds the TLS handshake instead of timeout.  On
// failure the socket stays open for the caller to close.
Stream* openStream(int socket, int64_t shortTimeout, int64_t timeout, HTSecurityConfig* securityConfig, int* rc);
// openStream for HTTPS to a named host: the kit sends peerHostName as the
// server name and refuses a certificate that does not name it.  Without a
// name the kit refuses every secure handshake.
Stream* openStreamTo(int socket, int64_t shortTimeout, int64_t timeout, HTSecurityConfig* securityConfig,
                     const char* peerHostName, int* rc);
char* readLine(Stream* stream, char* buffer, int size);
// readLine that also gives the bytes read, so that NUL bytes can be seen.
char* readLineLength(Stream* stream, char* buffer, int size, int* length);
int writeLine(Stream* stream, const char* text, int length);
// Bytes read (at least 1; waits for all n unless the data ends), or -1.
int readBuffer(Stream* stream, char* buffer, int n);
int writeBuffer(Stream* stream, const char* data, int n);
// Writes pending output and discards unread input; 1.
int flushStream(Stream* stream);
// Writes pending output only; 1.
int flushStreamOutput(Stream* stream);
// Gives the I/O buffers of a flushed stream back while it waits in a pool;
// its next read or write takes them again.  1 when given back.
int streamReleaseBuffers(Stream* stream);
// Closes the connection and frees the stream; accepts null; 1.
int destroyStream(Stream* stream);
// destroyStream with the signature of a list destroy function.
void destroyStreamData(void* stream);
int streamIsClosing(const Stream* stream);
int setStreamIsClosing(Stream* stream, int flag);
// Stops the connection: every later operation fails and the stream reports
// a time-out.
int closeStreamSocket(Stream* stream);
int streamTimedOut(const Stream* stream);
int streamErrno(const Stream* stream);
int streamGetSocket(const Stream* stream);
RioHandle* streamGetIOHandle(const Stream* stream);
int64_t streamGetLastUsed(const Stream* stream);
int streamSetLastUsed(Stream* stream, int64_t when);
const char* streamGetPeerCertificate(const Stream* stream);
// Records "PARTNER CERTIFICATE DN=..., Serial=..." for the secure socket.
int savePartnerCert(void* secureHandle, std::optional<std::string>* text);
