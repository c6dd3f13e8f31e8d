#include "lib_security.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "lib_rio.h"
#include "ov_log.h"

KstFunctionTable kstFunctions;
int securityLibraryLoaded = 0;
void* kitLib = nullptr;
void* kitLibKM = nullptr;

namespace {

std::optional<std::string> installRoot;

template <typename Fn>
bool resolve(void* library, const char* name, Fn& slot) {
    slot = library ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
    return slot != nullptr;
}

// The required operations, in the order their presence is checked.
bool resolveRequired(void* lib) {
    KstFunctionTable& k = kstFunctions;
    const char* missing = nullptr;
    if (!resolve(lib, "kst_environment_open", k.r_kst_environment_open))
        missing = "kst_environment_open";
    else if (!resolve(lib, "kst_environment_close", k.r_kst_environment_close))
        missing = "kst_environment_close";
    else if (!resolve(lib, "kst_environment_init", k.r_kst_environment_init))
        missing = "kst_environment_init";
    else if (!resolve(lib, "kst_secure_soc_open", k.r_kst_secure_soc_open))
        missing = "kst_secure_soc_open";
    else if (!resolve(lib, "kst_secure_soc_init", k.r_kst_secure_soc_init))
        missing = "kst_secure_soc_init";
    else if (!resolve(lib, "kst_secure_soc_close", k.r_kst_secure_soc_close))
        missing = "kst_secure_soc_close";
    else if (!resolve(lib, "kst_secure_soc_read", k.r_kst_secure_soc_read))
        missing = "kst_secure_soc_read";
    else if (!resolve(lib, "kst_secure_soc_write", k.r_kst_secure_soc_write))
        missing = "kst_secure_soc_write";
    else if (!resolve(lib, "kst_attribute_set_numeric_value", k.r_kst_attribute_set_numeric_value))
        missing = "kst_attribute_set_numeric_value";
    else if (!resolve(lib, "kst_attribute_get_numeric_value", k.r_kst_attribute_get_numeric_value))
        missing = "kst_attribute_get_numeric_value";
    else if (!resolve(lib, "kst_attribute_set_buffer", k.r_kst_attribute_set_buffer))
        missing = "kst_attribute_set_buffer";
    else if (!resolve(lib, "kst_attribute_get_buffer", k.r_kst_attribute_get_buffer))
        missing = "kst_attribute_get_buffer";
    else if (!resolve(lib, "kst_strerror", k.r_kst_strerror))
        missing = "kst_strerror";
    else if (!resolve(lib, "kst_attribute_set_callback", k.r_kst_attribute_set_callback))
        missing = "kst_attribute_set_callback";
    else if (!resolve(lib, "kst_attribute_get_cert_info", k.r_kst_attribute_get_cert_info))
        missing = "kst_attribute_get_cert_info";
    if (missing) {
        OV_LOG_ERROR("lib_security: loadSecurityLibrary: %s function undefined", missing);
        kstFunctions = KstFunctionTable{};
        return false;
    }
    resolve(lib, "kst_secure_soc_misc", k.r_kst_secure_soc_misc);
    resolve(lib, "kst_attribute_set_enum", k.r_kst_attribute_set_enum);
    resolve(lib, "kst_attribute_get_enum", k.r_kst_attribute_get_enum);
    resolve(lib, "kst_get_last_validation_error", k.r_kst_get_last_validation_error);
    return true;
}

void resolveKeyManagement(void* lib) {
    KstFunctionTable& k = kstFunctions;
    bool error = logEnabled(ovLog, LOG_ERROR);
    if (!resolve(lib, "KSTKM_ChangeKeyDbPwd", k.r_KSTKM_ChangeKeyDbPwd) && error)
        logError(ovLog, "CHGPW lib_security: loadSecurityLibrary: r_kst_changepw or undefined");
    if (!resolve(lib, "KSTKM_Init", k.r_KSTKM_Init) && error)
        logError(ovLog, "CHGPW lib_security: loadSecurityLibrary: r_kst_kminit undefined");
    if (!resolve(lib, "KSTKM_GetKeyDbPwdExpireTime", k.r_KSTKM_GetKeyDbPwdExpireTime) && error)
        logError(ovLog, "CHGPW lib_security: loadSecurityLibrary: r_kst_checkexpiry or undefined");
}

// Opens a kit library: first by file name through the search path, then
// from the kit directory itself, since the dynamic loader reads
// LD_LIBRARY_PATH only when the process starts.
void* openKitLibrary(const char* directory, const char* name) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (handle) return handle;
    std::string inDirectory = std::string(directory) + "/lib64/" + name;
    return dlopen(inDirectory.c_str(), RTLD_NOW | RTLD_GLOBAL);
}

}  // namespace

int securitySetInstallRoot(const char* directory) {
    try {
        if (directory)
            installRoot = std::string(directory);
        else
            installRoot.reset();
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

const char* securityGetInstallRoot() { return installRoot ? installRoot->c_str() : nullptr; }

int updateOSLibpath(const char* directory) {
    const char* previous = std::getenv("LD_LIBRARY_PATH");
    std::string path;
    try {
        path = std::string(directory) + "/lib64:/usr/lib:/lib";
        if (previous) path += std::string(":") + previous;
    } catch (const std::bad_alloc&) {
        OV_LOG_ERROR(previous ? "lib_security: updateOSLibpath: Setting the LD_LIBRARY_PATH for KST failed, could not "
                                "append /usr/lib."
                              : "lib_security: updateOSLibpath: Setting the LD_LIBRARY_PATH for KST failed.");
        return 0;
    }
    if (setenv("LD_LIBRARY_PATH", path.c_str(), 1) != 0) {
        OV_LOG_ERROR("setenv failed rc=%d", errno);
        return 0;
    }
    const char* now = std::getenv("LD_LIBRARY_PATH");
    if ((!now || path != now) && logEnabled(ovLog, LOG_DEBUG)) {
        logDebug(ovLog, "lib_security: updateOSLibpath: Could not set the path to the libraries.");
        logDebug(ovLog, "Use the operating system to set %s to %s.", "LD_LIBRARY_PATH", path.c_str());
        logDebug(ovLog, "OS reporting %s", now ? now : "");
    }
    return 1;
}

int loadSecurityLibrary(const char* directory) {
    OV_LOG_DEBUG("lib_security: loadSecurityLibrary: In load security library");
    if (!directory) return 0;
    updateOSLibpath(directory);
    kitLib = openKitLibrary(directory, "libkst8ssl_64.so");
    if (!kitLib) {
        OV_LOG_ERROR("lib_security: loadSecurityLibrary: Failed to load kst library from %s", directory);
        return 0;
    }
    kitLibKM = openKitLibrary(directory, "libkst8km_64.so");
    if (!kitLibKM)
        OV_LOG_ERROR("lib_security: loadSecurityLibrary: Failed to load key management library from %s", directory);
    if (!resolveRequired(kitLib)) return 0;
    resolveKeyManagement(kitLibKM);
    securityLibraryLoaded = 1;
    return 1;
}

int initializeSecurity(HTSecurityConfig*, int, const char*, const char*, int, int, int) {
    // Environments are opened by the kit set-up, which needs a loaded kit;
    // without it no environment can be made.
    OV_LOG_DEBUG("lib_security: initializeSecurity: Initializing...");
    OV_LOG_ERROR("lib_security: initializeSecurity: Failed to set kst environment. rc=%d", 0);
    return 0;
}

const char* kstErrorText(int code) {
    if (kstFunctions.r_kst_strerror) {
        const char* text = kstFunctions.r_kst_strerror(code);
        if (text) return text;
    }
    return "unknown kst error";
}

void logSSLError(int code) {
    OV_LOG_ERROR("lib_security: logSSLError: str_security (kst error %d):  %s", code, kstErrorText(code));
}

void kst_error(KstHandle secureHandle) {
    if (!secureHandle || !kstFunctions.r_kst_attribute_get_buffer || !logEnabled(ovLog, LOG_ERROR)) return;
    char* subject = nullptr;
    int length = 0;
    if (kstFunctions.r_kst_attribute_get_buffer(secureHandle, KST_VALIDATION_SUBJECT, &subject, &length) == 0 &&
        subject && length > 0)
        logError(ovLog, "Subject [%.*s] failed certificate validation", length, subject);
    char* validationLog = nullptr;
    length = 0;
    if (kstFunctions.r_kst_attribute_get_buffer(secureHandle, KST_VALIDATION_LOG, &validationLog, &length) == 0 &&
        validationLog && length > 0)
        logError(ovLog, "X509 Certificate validation log: [%.*s]", length, validationLog);
    if (kstFunctions.r_kst_get_last_validation_error) {
        int code = kstFunctions.r_kst_get_last_validation_error(secureHandle);
        if (code != 0) logError(ovLog, "%s", kstErrorText(code));
    }
}

int plugin_ssl_read(int socket, char* buffer, int size, void* userData) {
    const KstTimeoutData* data = static_cast<const KstTimeoutData*>(userData);
    const int64_t timeout = data ? data->timeout : 0;
    for (;;) {
        ssize_t n = ::recv(socket, buffer, static_cast<size_t>(size), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (wait_on_socket_for_read_ex(socket, timeout > 0 ? timeout : -1, 1) <= 0) {
            OV_LOG_DEBUG("returning NATIVE_WOULDBLOCK [timed out]");
            errno = EAGAIN;
            return -1;
        }
    }
}

int plugin_ssl_write(int socket, const char* data, int size, void* userData) {
    const KstTimeoutData* record = static_cast<const KstTimeoutData*>(userData);
    const int64_t timeout = record ? record->timeout : 0;
    for (;;) {
        ssize_t n = ::send(socket, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (wait_on_socket_for_read_ex(socket, timeout > 0 ? timeout : -1, 0) <= 0) {
            errno = EAGAIN;
            return -1;
        }
    }
}

int setsocketoptions_callback(int socket, int event, void* userData) {
    const KstTimeoutData* data = static_cast<const KstTimeoutData*>(userData);
    if (event == KST_SOCKET_OPTIONS_EVENT && data && data->timeout > 0) setnonblock(socket);
    return 0;
}
