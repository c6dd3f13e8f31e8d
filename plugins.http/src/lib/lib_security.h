// Binding to the TLS kit.  The kit is a closed library loaded at run time from
// the plug-in's install directory the first time an HTTPS transport is set
// up; every kit operation is reached through the table kstFunctions, whose
// entries stay null until the kit has been loaded.
#pragma once

#include <cstdint>

#include "lib_kst_interface.h"

struct HTSecurityConfig;
struct List;
struct Transport;

// Operations looked up by name in libkst8ssl_64.so (r_kst_*) and
// libkst8km_64.so (r_KSTKM_*).  Each gives 0 on success, else a kit code.
struct KstFunctionTable {
    KstEnvironmentOpenFn* r_kst_environment_open = nullptr;
    KstEnvironmentCloseFn* r_kst_environment_close = nullptr;
    KstEnvironmentInitFn* r_kst_environment_init = nullptr;
    KstSecureSocOpenFn* r_kst_secure_soc_open = nullptr;
    KstSecureSocInitFn* r_kst_secure_soc_init = nullptr;
    KstSecureSocReadFn* r_kst_secure_soc_read = nullptr;
    KstSecureSocWriteFn* r_kst_secure_soc_write = nullptr;
    KstSecureSocCloseFn* r_kst_secure_soc_close = nullptr;
    KstSecureSocMiscFn* r_kst_secure_soc_misc = nullptr;
    KstAttributeSetNumericValueFn* r_kst_attribute_set_numeric_value = nullptr;
    KstAttributeGetNumericValueFn* r_kst_attribute_get_numeric_value = nullptr;
    KstAttributeSetBufferFn* r_kst_attribute_set_buffer = nullptr;
    KstAttributeGetBufferFn* r_kst_attribute_get_buffer = nullptr;
    KstAttributeSetEnumFn* r_kst_attribute_set_enum = nullptr;
    KstAttributeGetEnumFn* r_kst_attribute_get_enum = nullptr;
    KstAttributeSetCallbackFn* r_kst_attribute_set_callback = nullptr;
    KstAttributeGetCertInfoFn* r_kst_attribute_get_cert_info = nullptr;
    KstGetLastValidationErrorFn* r_kst_get_last_validation_error = nullptr;
    KstStrerrorFn* r_kst_strerror = nullptr;
    KstKmInitFn* r_KSTKM_Init = nullptr;
    KstKmGetKeyDbPwdExpireTimeFn* r_KSTKM_GetKeyDbPwdExpireTime = nullptr;
    KstKmChangeKeyDbPwdFn* r_KSTKM_ChangeKeyDbPwd = nullptr;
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
// Opens the kit environment of config and gives it the key store and the
// PKCS#11 settings; 1 or 0.
int setKstEnvironment(HTSecurityConfig* config, const char* pkcsDriver, const char* pkcsPassword);
// kst_environment_init on the environment of config; 1 or 0.
int kstEnvironmentInitialize(HTSecurityConfig* config);

// FIPS mode for environments set up from now on (the FIPSEnable setting of
// the configuration, which the core hands over before each set-up).
void securitySetFipsEnable(int enable);

// The expiry reset of the key database that ships with the product: the
// password it is protected by ("Tqmzr" unless set otherwise) and the
// password expiry time that identifies it.
void securitySetDefaultKeyDbPassword(const char* password);
const char* securityGetDefaultKeyDbPassword();
void securitySetShippedKeyDbExpiry(int64_t expiry);
int64_t securityGetShippedKeyDbExpiry();
// Removes the shipped password expiry from keyring when it carries it.
void resetKeyDbExpiry(const char* keyring);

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
