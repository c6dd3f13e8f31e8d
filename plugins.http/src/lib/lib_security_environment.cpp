// The kit environment of a security configuration: opened, given the key
// store, the protocol, validation, FIPS and PKCS#11 settings and the I/O
// callbacks, then initialised.  Passwords go to the kit, never to the log.
#include <cstring>
#include <string>

#include "lib_security.h"
#include "lib_security_config.h"
#include "ov_log.h"

namespace {

// Comma-separated list given to the kit as one text value. It is used only when strictSecurity is
// 1, the explicit protocol versions are chosen and the kit has accepted TLS 1.2.
constexpr const char* STRICT_TLS12_SIGALGS =
    "KST_TLS_SIGALG_RSA_WITH_SHA1,KST_TLS_SIGALG_RSA_WITH_SHA224,KST_TLS_SIGALG_RSA_WITH_SHA256,"
    "KST_TLS_SIGALG_RSA_WITH_SHA384,KST_TLS_SIGALG_RSA_WITH_SHA512,KST_TLS_SIGALG_ECDSA_WITH_SHA224,"
    "KST_TLS_SIGALG_ECDSA_WITH_SHA256,KST_TLS_SIGALG_ECDSA_WITH_SHA384,KST_TLS_SIGALG_ECDSA_WITH_SHA512";

// Read once per set-up by applyFips, so a change affects later set-ups and leaves environments
// that are already initialised as they are.
int fipsEnabled = 0;
// Has static storage because its address is handed to the kit, so it stays valid after
// initializeSecurity returns. Each set-up writes the same functions into it.
KstIoCallbacks plugin_iocallback = {};

// Null and empty text are treated alike as "not configured".
bool hasText(const char* text) { return text && *text; }
const char* orDash(const char* text) { return hasText(text) ? text : "-"; }

// The optional switch operation: a kit without it refuses every switch.
int setEnum(KstHandle handle, int attribute, int value) {
    if (!kstFunctions.r_kst_attribute_set_enum) return KST_ERR_BAD_ATTRIBUTE;
    return kstFunctions.r_kst_attribute_set_enum(handle, attribute, value);
}

// The length passed is 0, so text has to be NUL-terminated. The table entry is called without a
// test, unlike in setEnum: setKstEnvironment has checked that the kit is loaded before any setting
// is made.
int setText(KstHandle handle, int attribute, const char* text) {
    return kstFunctions.r_kst_attribute_set_buffer(handle, attribute, text, 0);
}

// The handle goes into config only after a successful open, and config owns it from then on. A
// version that cannot be read is logged and does not stop the set-up.
bool openEnvironment(HTSecurityConfig* config) {
    KstHandle env = nullptr;
    const int rc = kstFunctions.r_kst_environment_open(&env);
    OV_LOG_DEBUG("lib_security: setKstEnvironment: r_kst_environment_open() rc=%d; env_handle=%p", rc, env);
    if (rc != 0) return false;
    char* version = nullptr;
    int length = 0;
    const int versionRc = kstFunctions.r_kst_attribute_get_buffer(env, KST_VERSION_TEXT, &version, &length);
    if (versionRc == 0 && version) {
        // Copied into a string so that the log gets terminated text: a positive length bounds the
        // copy, otherwise the kit's text is measured up to its NUL.
        const std::string text(version, length > 0 ? static_cast<size_t>(length) : std::strlen(version));
        OV_LOG_DEBUG("LIb_SECURITY: setKstEnvironment show KstKit version =%s= ", text.c_str());
    } else {
        OV_LOG_ERROR("LIb_SECURITY: setKstEnvironment can't determine the KstKit version =%d=%s= ", versionRc,
                     kstErrorText(versionRc));
    }
    htsecurityConfigSetEnvHandle(config, env);
    return true;
}

// A failed kit call of the set-up: its text in the log, false.
bool failedWith(int rc) {
    // Returning false here lets a caller log and leave in one statement.
    logSSLError(rc);
    return false;
}

// Stops at the first setting the kit refuses. A missing key database is passed on as empty text,
// while a password is passed whenever it is set, even if empty. Label and stash file are skipped
// when empty.
bool setKeyStore(KstHandle env, const HTSecurityConfig* config) {
    const char* keyring = htsecurityConfigGetKeyring(config);
    int rc = setText(env, KST_KEYRING_FILE, keyring ? keyring : "");
    OV_LOG_DEBUG("lib_security: setKstEnvironment: KST_KEYRING_FILE rc=%d; ssl_value=%s", rc, keyring ? keyring : "");
    if (rc != 0) return failedWith(rc);
    if (const char* password = htsecurityConfigGetPassword(config)) {
        rc = setText(env, KST_KEYRING_PW, password);
        OV_LOG_DEBUG("lib_security: setKstEnvironment: KST_KEYRING_PW rc=%d", rc);
        if (rc != 0) return failedWith(rc);
    }
    const char* label = htsecurityConfigGetCertLabel(config);
    OV_LOG_DEBUG("lib_security: setKstEnvironment: KST_KEYRING_LABEL=%s", orDash(label));
    if (hasText(label) && (rc = setText(env, KST_KEYRING_LABEL, label)) != 0) return failedWith(rc);
    const char* stash = htsecurityConfigGetStashfile(config);
    OV_LOG_DEBUG("lib_security: setKstEnvironment: KST_KEYRING_STASH_FILE=%s", orDash(stash));
    if (hasText(stash) && (rc = setText(env, KST_KEYRING_STASH_FILE, stash)) != 0) return failedWith(rc);
    return true;
}

bool setPkcs11Token(KstHandle env, const HTSecurityConfig* config, const char* pkcsDriver, const char* pkcsPassword) {
    OV_LOG_DEBUG("lib_security: setKstEnvironment: KST_PKCS11_DRIVER_PATH=%s", orDash(pkcsDriver));
    // Without a driver there is no token to describe, which is a success and not an error.
    if (!hasText(pkcsDriver)) return true;
    int rc = setText(env, KST_PKCS11_DRIVER_PATH, pkcsDriver);
    if (rc != 0) return failedWith(rc);
    const char* label = htsecurityConfigGetCertLabel(config);
    OV_LOG_DEBUG("lib_security: setKstEnvironment: htsecurityConfigGetCertLabel: %s", label ? label : "");
    if (hasText(label)) {
        const std::string whole(label);
        // The token name is the part of the label before the first colon: "token1:mycert" gives
        // "token1". Without a colon find returns npos and substr keeps the whole label. The key
        // store step has already passed the full label as KST_KEYRING_LABEL.
        const std::string token = whole.substr(0, whole.find(':'));
        OV_LOG_DEBUG("lib_security: setKstEnvironment: KST_PKCS11_TOKEN_LABEL=%s", token.c_str());
        if ((rc = setText(env, KST_PKCS11_TOKEN_LABEL, token.c_str())) != 0) return failedWith(rc);
    }
    if (hasText(pkcsPassword) && (rc = setText(env, KST_PKCS11_TOKEN_PWD, pkcsPassword)) != 0) return failedWith(rc);
    return true;
}

// Symmetric ciphers on the token and the hardware accelerator go together
// with a PKCS#11 driver; only the second switch's failure counts.
bool setHardwareUse(KstHandle env, bool withDriver) {
    // The order of the two switches differs by branch, and so does the one that decides the
    // result: the accelerator when switching off, the symmetric ciphers when switching on. A
    // refused first switch merely leaves out its log line.
    int rc;
    if (!withDriver) {
        OV_LOG_DEBUG("lib_security: setKstEnvironment: KST_PKCS11_SYMMETRIC_CIPHER_OFF");
        if (setEnum(env, KST_PKCS11_SYMMETRIC_CIPHER, KST_OFF) == 0)
            OV_LOG_DEBUG("lib_security: setKstEnvironment: KST_ACCELERATOR_NCIPHER_NF_OFF");
        rc = setEnum(env, KST_HW_ACCELERATOR, KST_OFF);
    } else {
        OV_LOG_DEBUG("lib_security: setKstEnvironment: KST_PKCS11_SYMMETRIC_CIPHER_ON");
        if (setEnum(env, KST_HW_ACCELERATOR, KST_ON) == 0)
            OV_LOG_DEBUG("lib_security: setKstEnvironment: KST_ACCELERATOR_NCIPHER_NF_ON");
        rc = setEnum(env, KST_PKCS11_SYMMETRIC_CIPHER, KST_ON);
    }
    return rc == 0 || failedWith(rc);
}

// Explicit protocol versions, when the kit's automatic policy is not used.
void enableProtocolVersions(KstHandle env, int strictSecurity) {
    // Each version is switched on separately and a refusal is only logged, so a kit that lacks one
    // version can still offer the others.
    int rc = setEnum(env, KST_PROTOCOL_TLSV10, KST_ON);
    if (rc != 0)
        OV_LOG_DEBUG("lib_security: setKstEnvironment: enable TLSv10 support rc=%d : %s", rc, kstErrorText(rc));
    rc = setEnum(env, KST_PROTOCOL_TLSV11, KST_ON);
    if (rc != 0)
        OV_LOG_TRACE("lib_security: setKstEnvironment: enable TLSv11 support rc=%d : %s", rc, kstErrorText(rc));
    rc = setEnum(env, KST_PROTOCOL_TLSV12, KST_ON);
    if (rc != 0) {
        OV_LOG_TRACE("lib_security: setKstEnvironment: enable TLSv12 support rc=%d : %s", rc, kstErrorText(rc));
        // The signature algorithm list below applies to TLS 1.2 only, so there is nothing to set
        // once that version is refused.
        return;
    }
    if (strictSecurity == 1 && (rc = setText(env, KST_TLS12_SIGALGS, STRICT_TLS12_SIGALGS)) != 0)
        OV_LOG_ERROR("lib_security: TLS12 set attributes failed %d", rc);
}

// 0 when the kit's automatic policy (and the validation mode asked for)
// took effect.
int applyAutoSecurity(KstHandle env, int autoSecurity, int strictCertificateValidation) {
    // Any value but 1 leaves the policy alone. The nonzero result tells initializeSecurity to
    // switch on the protocol versions itself.
    if (autoSecurity != 1) return 1;
    int status = setEnum(env, KST_AUTO_SECURITY, KST_ON);
    OV_LOG_DEBUG("lib_security: kst_vaccinate rc=%d", status);
    if (strictCertificateValidation == 0) {
        status = setEnum(env, KST_CERT_VALIDATION_MODE, KST_RFC5280_NONSTRICT);
        OV_LOG_DEBUG("lib_security: certificate_validation_strict_rfc5280 rc=%d", status);
    }
    return status;
}

void applyFips(KstHandle env) {
    OV_LOG_DEBUG("lib_security: initializeSecurity: Setting FIPS environment over SSL transports");
    if (!fipsEnabled) {
        OV_LOG_DEBUG("libSecurity: FIPS support for SSL is disabled");
        return;
    }
    const int rc = setEnum(env, KST_FIPS_MODE, KST_ON);
    if (rc == 0) {
        OV_LOG_DEBUG("libSecurity: FIPS support for SSL  successfully enabled");
        return;
    }
    OV_LOG_DEBUG("libSecurity: Failed to enable FIPS support for SSL with code %d", rc);
    logSSLError(rc);
}

}  // namespace

void securitySetFipsEnable(int enable) { fipsEnabled = enable ? 1 : 0; }

// Order matters in the first test: the kit is called only with a record present and the library
// loaded. If a later step fails, the opened handle stays in config, and htsecurityConfigDestroy
// closes it.
int setKstEnvironment(HTSecurityConfig* config, const char* pkcsDriver, const char* pkcsPassword) {
    if (!config || !securityLibraryLoaded || !openEnvironment(config)) return 0;
    KstHandle env = htsecurityConfigGetEnvHandle(config);
    const char* keyring = htsecurityConfigGetKeyring(config);
    // Done before the environment is pointed at the key database, because the reset may change the
    // database's password to a temporary one and back. It reports no result, so the set-up goes on
    // whatever happened.
    if (hasText(keyring)) resetKeyDbExpiry(keyring);
    if (!setKeyStore(env, config)) return 0;
    if (!setPkcs11Token(env, config, pkcsDriver, pkcsPassword)) return 0;
    return setHardwareUse(env, hasText(pkcsDriver)) ? 1 : 0;
}

int kstEnvironmentInitialize(HTSecurityConfig* config) {
    // Acts on the handle stored in config, so setKstEnvironment must have succeeded first.
    const int rc = kstFunctions.r_kst_environment_init(htsecurityConfigGetEnvHandle(config));
    if (rc == 0) return 1;
    logSSLError(rc);
    return 0;
}

// Runs the whole set-up in a fixed order: open and key store, protocol settings, FIPS, I/O
// callbacks, and last the kit's own initialisation, which takes the environment with the settings
// made so far. A 0 can leave an opened but uninitialised environment in config, so callers must go
// by the result and not by the handle being non-null.
int initializeSecurity(HTSecurityConfig* config, int, const char* pkcsDriver, const char* pkcsPassword,
                       int strictSecurity, int autoSecurity, int strictCertificateValidation) {
    OV_LOG_DEBUG("lib_security: initializeSecurity: Initializing...");
    if (!setKstEnvironment(config, pkcsDriver, pkcsPassword)) {
        OV_LOG_ERROR("lib_security: initializeSecurity: Failed to set kst environment. rc=%d", 0);
        return 0;
    }
    KstHandle env = htsecurityConfigGetEnvHandle(config);
    const int rc = setEnum(env, KST_PROTOCOL_TLS, KST_ON);
    if (rc != 0) OV_LOG_DEBUG("lib_security: setKstEnvironment: enable TLS support rc=%d : %s", rc, kstErrorText(rc));
    // With autoSecurity 0 the helper returns 1 and the versions are enabled one by one;
    // strictSecurity has an effect only on that path. When the helper returns 0, the kit's policy
    // governs the protocols.
    if (applyAutoSecurity(env, autoSecurity, strictCertificateValidation) != 0)
        enableProtocolVersions(env, strictSecurity);
    applyFips(env);
    OV_LOG_DEBUG("lib_security: initializeSecurity: setting KST iocallback");
    // The last callback makes a socket non-blocking when its time-out is positive. The read and
    // write callbacks rely on that: recv and send then return EAGAIN instead of blocking, and the
    // wait that follows is bounded.
    plugin_iocallback = {plugin_ssl_read, plugin_ssl_write, nullptr, setsocketoptions_callback};
    // Unlike a refused protocol switch, a failure here ends the set-up, since without these
    // callbacks the plug-in's time-outs would not govern the kit's socket I/O.
    if (kstFunctions.r_kst_attribute_set_callback(env, KST_IO_CALLBACK, &plugin_iocallback) != 0) {
        OV_LOG_ERROR("lib_security: initializeSecurity: Failed to set KST iocallback");
        return 0;
    }
    if (!kstEnvironmentInitialize(config)) {
        OV_LOG_ERROR(
            "lib_security: initializeSecurity: Failed to initialize KST environment. Secure transports are not "
            "possible.");
        return 0;
    }
    OV_LOG_DEBUG("lib_security: initializeSecurity: Finished performing SSL setup");
    return 1;
}
