// What the plug-in expects of the TLS kit it loads at run time: handle types,
// attribute identifiers and values, return codes, the I/O callback table,
// the peer-certificate elements and the signature of every operation the
// binding looks up by name.  The kit builds against this file; the plug-in
// never links against the kit.  Plain C layout only, so that a kit written in
// any language can follow it.
#pragma once

#include <cstdint>

// Environments and secure sockets are opaque to the plug-in.
using KstHandle = void*;

// Attribute identifiers.  Buffer attributes are set with
// kst_attribute_set_buffer (length 0 for a NUL-terminated text), numeric ones
// with kst_attribute_set_numeric_value, switches with kst_attribute_set_enum.
enum KstAttribute : int32_t {
    // Environment, buffers.
    KST_VERSION_TEXT = 100,        // read only: the kit's version
    KST_KEYRING_FILE = 101,        // key database (PKCS#12 file)
    KST_KEYRING_PW = 102,          // its password
    KST_KEYRING_LABEL = 103,       // friendly name of the client certificate
    KST_KEYRING_STASH_FILE = 104,  // file holding the password
    KST_PKCS11_DRIVER_PATH = 105,
    KST_PKCS11_TOKEN_LABEL = 106,
    KST_PKCS11_TOKEN_PWD = 107,
    KST_TLS12_SIGALGS = 108,  // comma-separated KST_TLS_SIGALG_* names
    // Environment, switches (KstSwitch values unless said otherwise).
    KST_PROTOCOL_TLS = 200,
    KST_PROTOCOL_TLSV10 = 201,
    KST_PROTOCOL_TLSV11 = 202,
    KST_PROTOCOL_TLSV12 = 203,
    KST_PROTOCOL_TLSV13 = 204,
    KST_AUTO_SECURITY = 205,         // secure protocol versions and ciphers chosen by the kit
    KST_CERT_VALIDATION_MODE = 206,  // KST_RFC5280_STRICT or KST_RFC5280_NONSTRICT
    KST_FIPS_MODE = 207,
    KST_PKCS11_SYMMETRIC_CIPHER = 208,
    KST_HW_ACCELERATOR = 209,
    // Environment: the I/O callback table (kst_attribute_set_callback).
    KST_IO_CALLBACK = 303,
    // Secure socket.
    KST_FD = 301,                  // numeric: the connected socket
    KST_USER_DATA = 302,           // buffer: copied; handed to the I/O callbacks
    KST_PARTNER_CERT_INFO = 304,   // kst_attribute_get_cert_info: the peer certificate
    KST_VALIDATION_SUBJECT = 305,  // buffer, read only: subject that failed validation
    KST_VALIDATION_LOG = 306,      // buffer, read only: certificate validation log
    KST_PEER_HOST_NAME = 307,      // buffer: host name (or address) the peer certificate must name; also sent as SNI
};

enum KstSwitch : int32_t {
    KST_OFF = 0,
    KST_ON = 1,
    KST_RFC5280_NONSTRICT = 2,
    KST_RFC5280_STRICT = 3,
};

enum KstCertElementType : int32_t {
    KST_CERT_SUBJECT_DN = 1,
    KST_CERT_SERIAL_NUMBER = 2,
    KST_CERT_ISSUER_DN = 3,
    KST_CERT_NOT_BEFORE = 4,
    KST_CERT_NOT_AFTER = 5,
};

// Return codes; kst_strerror has a text for each.
enum KstReturnCode : int32_t {
    KST_OK = 0,
    KST_ERR_BAD_HANDLE = 401,
    KST_ERR_BAD_ATTRIBUTE = 402,
    KST_ERR_BAD_VALUE = 403,
    KST_ERR_NO_MEMORY = 404,
    KST_ERR_ALREADY_INITIALIZED = 405,
    KST_ERR_NOT_INITIALIZED = 406,
    KST_ERR_NO_KEYRING = 407,
    KST_ERR_KEYRING_OPEN = 408,
    KST_ERR_KEYRING_PASSWORD = 409,
    KST_ERR_NO_PASSWORD = 410,
    KST_ERR_STASH_OPEN = 411,
    KST_ERR_STASH_PERMISSIONS = 412,
    KST_ERR_STASH_FORMAT = 413,
    KST_ERR_LABEL_NOT_FOUND = 414,
    KST_ERR_NO_TRUST_ANCHORS = 415,
    KST_ERR_PKCS11_UNSUPPORTED = 416,
    KST_ERR_FIPS_UNAVAILABLE = 417,
    KST_ERR_BAD_SIGALG = 418,
    KST_ERR_NO_PROTOCOL = 419,
    KST_ERR_TLS_SETUP = 420,
    KST_ERR_NO_CALLBACKS = 421,
    KST_ERR_NO_FD = 422,
    KST_ERR_NO_PEER_NAME = 423,
    KST_ERR_HANDSHAKE = 424,
    KST_ERR_CERT_VALIDATION = 425,
    KST_ERR_HOSTNAME_MISMATCH = 426,
    KST_ERR_IO = 427,
    KST_ERR_NOT_CONNECTED = 428,
    KST_ERR_NO_CERT_INFO = 429,
    KST_ERR_KEYDB_WRITE = 430,
    KST_ERR_BAD_ARGUMENT = 431,
    KST_ERR_EXPIRY_UNSUPPORTED = 432,
    KST_ERR_TLS_PROTOCOL = 433,
    KST_ERR_CERT_UNTRUSTED = 440,
    KST_ERR_CERT_EXPIRED = 441,
    KST_ERR_CERT_NOT_YET_VALID = 442,
    KST_ERR_IO_TIMEOUT = 502,  // one of the I/O callbacks timed out
};

// The kit's return code when one of the I/O callbacks timed out.
constexpr int32_t KST_IO_TIMEOUT_RC = KST_ERR_IO_TIMEOUT;
// Socket-options event passed to the socket-options callback before the kit
// first uses a socket.
constexpr int32_t KST_SOCKET_OPTIONS_EVENT = 1;

// One element of the peer certificate's description; data points into kit
// memory that lives as long as the secure socket.
struct KstCertElement {
    int32_t type;
    const char* data;
    int32_t length;
};

// The I/O callbacks: the result of recv/send; -1 with errno EAGAIN means the
// callback gave up waiting (a time-out).
using KstReadCallback = int (*)(int socket, char* buffer, int size, void* userData);
using KstWriteCallback = int (*)(int socket, const char* data, int size, void* userData);
using KstSocketOptionsCallback = int (*)(int socket, int event, void* userData);

// Registered on an environment: read, write, an unused entry, socket options.
struct KstIoCallbacks {
    KstReadCallback read;
    KstWriteCallback write;
    void* unused;
    KstSocketOptionsCallback socketOptions;
};

// Signatures of the operations the binding looks up by name
// (KstEnvironmentOpenFn is kst_environment_open, and so on).  Each gives 0
// on success, else a return code.
extern "C" {
using KstEnvironmentOpenFn = int(KstHandle* env);
using KstEnvironmentCloseFn = int(KstHandle* env);
using KstEnvironmentInitFn = int(KstHandle env);
using KstSecureSocOpenFn = int(KstHandle env, KstHandle* soc);
using KstSecureSocInitFn = int(KstHandle soc);
using KstSecureSocReadFn = int(KstHandle soc, char* buffer, int size, int* count);
using KstSecureSocWriteFn = int(KstHandle soc, const char* data, int size, int* count);
using KstSecureSocCloseFn = int(KstHandle* soc);
using KstSecureSocMiscFn = int(KstHandle soc, int function);
using KstAttributeSetNumericValueFn = int(KstHandle handle, int attribute, int value);
using KstAttributeGetNumericValueFn = int(KstHandle handle, int attribute, int* value);
using KstAttributeSetBufferFn = int(KstHandle handle, int attribute, const char* data, int length);
using KstAttributeGetBufferFn = int(KstHandle handle, int attribute, char** data, int* length);
using KstAttributeSetEnumFn = int(KstHandle handle, int attribute, int value);
using KstAttributeGetEnumFn = int(KstHandle handle, int attribute, int* value);
using KstAttributeSetCallbackFn = int(KstHandle env, int attribute, KstIoCallbacks* callbacks);
using KstAttributeGetCertInfoFn = int(KstHandle soc, int attribute, KstCertElement** elements, int* count);
using KstGetLastValidationErrorFn = int(KstHandle soc);
using KstStrerrorFn = const char*(int code);
using KstKmInitFn = int();
using KstKmGetKeyDbPwdExpireTimeFn = int(const char* keyDb, const char* password, int64_t* expiry);
using KstKmChangeKeyDbPwdFn = int(const char* keyDb, const char* oldPassword, const char* newPassword, int64_t expiry);
}
