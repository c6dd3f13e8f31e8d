// Binding to the TLS kit.  The kit is a closed library loaded at run time from
// the plug-in's install directory the first time an HTTPS transport is set
// up; every kit operation is reached through the table kstFunctions, whose
// entries stay null until the kit has been loaded.
#pragma once

#include <cstdint>

struct HTSecurityConfig;
struct List;
struct Transport;

// Handles of kit environments and secure sockets are opaque to the plug-in.
using KstHandle = void*;

// Kit-defined identifiers and codes.  The numeric values are the kit's own;
// the plug-in passes them through unchanged.
enum KstAttribute : int32_t {
    KST_FD = 301,                  // secure socket: file descriptor
    KST_USER_DATA = 302,           // secure socket: opaque user data given to the I/O callbacks
    KST_IO_CALLBACK = 303,         // environment: the I/O callback table
    KST_PARTNER_CERT_INFO = 304,   // secure socket: elements of the peer certificate
    KST_VALIDATION_SUBJECT = 305,  // secure socket: subject that failed validation
    KST_VALIDATION_LOG = 306,      // secure socket: certificate validation log
};

enum KstCertElementType : int32_t {
    KST_CERT_SUBJECT_DN = 1,
    KST_CERT_SERIAL_NUMBER = 2,
};

// The kit's return code when one of the I/O callbacks timed out.
constexpr int32_t KST_IO_TIMEOUT_RC = 502;
// Socket-options event passed to setsocketoptions_callback before the kit
// first uses a socket.
constexpr int32_t KST_SOCKET_OPTIONS_EVENT = 1;

// One element of the peer certificate's description.
struct KstCertElement {
    int32_t type;
    const char* data;
    int32_t length;
};

using KstReadCallback = int (*)(int socket, char* buffer, int size, void* userData);
using KstWriteCallback = int (*)(int socket, const char* data, int size, void* userData);
using KstSocketOptionsCallback = int (*)(int socket, int event, void* userData);

// I/O callback table registered on every environment: read, write, an unused
// entry, socket options.
struct KstIoCallbacks {
    KstReadCallback read;
    KstWriteCallback write;
    void* unused;
    KstSocketOptionsCallback socketOptions;
};

// Operations looked up by name in libkst8ssl_64.so (r_kst_*) and
// libkst8km_64.so (r_KSTKM_*).  Each gives 0 on success, else a kit code.
struct KstFunctionTable {
    int (*r_kst_environment_open)(KstHandle* env) = nullptr;
    int (*r_kst_environment_close)(KstHandle* env) = nullptr;
    int (*r_kst_environment_init)(KstHandle env) = nullptr;
    int (*r_kst_secure_soc_open)(KstHandle env, KstHandle* soc) = nullptr;
    int (*r_kst_secure_soc_init)(KstHandle soc) = nullptr;
    int (*r_kst_secure_soc_read)(KstHandle soc, char* buffer, int size, int* count) = nullptr;
    int (*r_kst_secure_soc_write)(KstHandle soc, const char* data, int size, int* count) = nullptr;
    int (*r_kst_secure_soc_close)(KstHandle* soc) = nullptr;
    int (*r_kst_secure_soc_misc)(KstHandle soc, int function) = nullptr;
    int (*r_kst_attribute_set_numeric_value)(KstHandle handle, int attribute, int value) = nullptr;
    int (*r_kst_attribute_get_numeric_value)(KstHandle handle, int attribute, int* value) = nullptr;
    int (*r_kst_attribute_set_buffer)(KstHandle handle, int attribute, const char* data, int length) = nullptr;
    int (*r_kst_attribute_get_buffer)(KstHandle handle, int attribute, char** data, int* length) = nullptr;
    int (*r_kst_attribute_set_enum)(KstHandle handle, int attribute, int value) = nullptr;
    int (*r_kst_attribute_get_enum)(KstHandle handle, int attribute, int* value) = nullptr;
    int (*r_kst_attribute_set_callback)(KstHandle env, int attribute, KstIoCallbacks* callbacks) = nullptr;
    int (*r_kst_attribute_get_cert_info)(KstHandle soc, int attribute, KstCertElement** elements, int* count) = nullptr;
    int (*r_kst_get_last_validation_error)(KstHandle soc) = nullptr;
    const char* (*r_kst_strerror)(int code) = nullptr;
    int (*r_KSTKM_Init)() = nullptr;
    int (*r_KSTKM_GetKeyDbPwdExpireTime)(const char* keyDb, const char* password, int64_t* expiry) = nullptr;
    int (*r_KSTKM_ChangeKeyDbPwd)(const char* keyDb, const char* oldPassword, const char* newPassword,
                                  int64_t expiry) = nullptr;
};

// Process-wide kit state, written only while a configuration loads.
extern KstFunctionTable kstFunctions;
extern int securityLibraryLoaded;
extern void* kitLib;
extern void* kitLibKM;

// Record handed to the kit as a secure socket's user data and given back to
// the I/O callbacks: how long one read or write may wait.  handshakeDone is 0
// while the handshake runs (timeout is then the handshake time-out) and 1
// afterwards (timeout is the server's I/O time-out).
struct KstTimeoutData {
    int32_t handshakeDone;
    int64_t timeout;
};

// Sets up the TLS environment of an HTTPS transport from its properties
// (Keyring, Stashfile, Password, certLabel/SSLServerCert), loading the kit
// first when needed.  With sslConsolidate set and a list of environments
// given, an equal environment of the list is shared.  1 when the transport
// has a usable environment, else 0 (the transport is then left without one
// and must not be used for HTTPS).  pkcsDriver and pkcsPassword may be null.
int transportInitializeSecurity(Transport* transport, List* tlsEnvironments, int sslConsolidate, const char* pkcsDriver,
                                const char* pkcsPassword, int strictSecurity, int autoSecurity,
                                int strictCertificateValidation);

// Directory under which the kit is looked for (the PluginInstallRoot
// property).  The property code hands every new value over with
// securitySetInstallRoot; the copy outlives the configuration that set it.
int securitySetInstallRoot(const char* directory);
const char* securityGetInstallRoot();

// Loads both kit libraries from directory and resolves kstFunctions; 1 or 0.
int loadSecurityLibrary(const char* directory);
// Puts directory/lib64 in front of LD_LIBRARY_PATH.
int updateOSLibpath(const char* directory);
// Opens, fills and initialises the kit environment of config; 1 or 0.
int initializeSecurity(HTSecurityConfig* config, int sslConsolidate, const char* pkcsDriver, const char* pkcsPassword,
                       int strictSecurity, int autoSecurity, int strictCertificateValidation);

// I/O callbacks of the kit: socket reads and writes bounded by the time-out
// in userData (a KstTimeoutData).
int plugin_ssl_read(int socket, char* buffer, int size, void* userData);
int plugin_ssl_write(int socket, const char* data, int size, void* userData);
int setsocketoptions_callback(int socket, int event, void* userData);

// Writes the kit's text for code at error level.
void logSSLError(int code);
// Writes the certificate-validation details of a failed secure socket.
void kst_error(KstHandle secureHandle);
// The kit's text for code, or a placeholder when the kit is not loaded.
const char* kstErrorText(int code);
