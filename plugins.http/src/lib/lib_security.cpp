/*
 * Loads the kit's two shared libraries at run time, fills kstFunctions with their entry points and
 * turns kit error codes into log text. loadSecurityLibrary drives the sequence: set the library
 * path, open both libraries, resolve the required operations, then the key management ones, and
 * finally raise securityLibraryLoaded. The error reporters test the slots they call, so they also
 * work before a load or after a failed one. The table and library handles are plain globals
 * written without a lock, so a load must finish before other threads use them.
 */
#include "lib_security.h"

#include <dlfcn.h>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "ov_log.h"

KstFunctionTable kstFunctions;
// Becomes 1 only as the last step of a load, once the required operations are in place.
int securityLibraryLoaded = 0;
void* kitLib = nullptr;
void* kitLibKM = nullptr;

namespace {

// Unset and empty differ: the getter returns null for the first and an empty string for the
// second.
std::optional<std::string> installRoot;

// Fn is deduced from the slot, so the cast follows the type declared in the table; nothing checks
// that the library's function really has that signature.
template <typename Fn>
bool resolve(void* library, const char* name, Fn& slot) {
    // The null test matters because on Linux dlsym with a null handle searches the symbols already
    // loaded globally and could fill the slot from an unrelated library.
    slot = library ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
    return slot != nullptr;
}

// The required operations, in the order their presence is checked.
bool resolveRequired(void* lib) {
    KstFunctionTable& k = kstFunctions;
    const char* missing = nullptr;
    // The chain stops at the first name not found, so one name is logged and the later slots are
    // not tried.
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
        // Drops the slots filled before the failure, so that no caller finds a half-resolved
        // table.
        kstFunctions = KstFunctionTable{};
        return false;
    }
    // Optional operations: a missing one leaves its slot null without failing the load, so callers
    // must test the slot first, as kst_error does.
    resolve(lib, "kst_secure_soc_misc", k.r_kst_secure_soc_misc);
    resolve(lib, "kst_attribute_set_enum", k.r_kst_attribute_set_enum);
    resolve(lib, "kst_attribute_get_enum", k.r_kst_attribute_get_enum);
    resolve(lib, "kst_get_last_validation_error", k.r_kst_get_last_validation_error);
    return true;
}

// A missing function is only logged. With a null library all three slots become null and each gets
// its own message.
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

// Opens a kit library by its full path: the dynamic loader reads
// LD_LIBRARY_PATH only when the process starts, so the path set just before
// cannot help it find the kit.
void* openKitLibrary(const char* directory, const char* name) {
    const std::string path = std::string(directory) + "/lib64/" + name;
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_GLOBAL
    // offers the symbols to libraries loaded later.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
}

}  // namespace

// Copies the text; null clears the root. When memory runs out it returns 0 and the previous root
// stays, since the new string is built before it is assigned.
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

// The pointer refers to the stored string, so it is good only until the next
// securitySetInstallRoot.
const char* securityGetInstallRoot() { return installRoot ? installRoot->c_str() : nullptr; }

int updateOSLibpath(const char* directory) {
    const char* previous = std::getenv("LD_LIBRARY_PATH");
    std::string path;
    try {
        // With directory "/opt/kit" and a previous value of "/a", the result is
        // "/opt/kit/lib64:/usr/lib:/lib:/a". Each further call puts its entries in front again.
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
    // A mismatch on reading back is reported at debug level only and still counts as success.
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
    // Key management is optional: without this library the load goes on and can still return 1.
    kitLibKM = openKitLibrary(directory, "libkst8km_64.so");
    if (!kitLibKM)
        OV_LOG_ERROR("lib_security: loadSecurityLibrary: Failed to load key management library from %s", directory);
    if (!resolveRequired(kitLib)) return 0;
    resolveKeyManagement(kitLibKM);
    securityLibraryLoaded = 1;
    return 1;
}

// Never returns null, so the result can go straight to a %s format.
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
    // The precision limits the output to length bytes, so the text needs no terminating NUL.
    if (kstFunctions.r_kst_attribute_get_buffer(secureHandle, KST_VALIDATION_SUBJECT, &subject, &length) == 0 &&
        subject && length > 0)
        logError(ovLog, "Subject [%.*s] failed certificate validation", length, subject);
    char* validationLog = nullptr;
    // Reset so that the length of the subject cannot be taken for that of the log.
    length = 0;
    if (kstFunctions.r_kst_attribute_get_buffer(secureHandle, KST_VALIDATION_LOG, &validationLog, &length) == 0 &&
        validationLog && length > 0)
        logError(ovLog, "X509 Certificate validation log: [%.*s]", length, validationLog);
    if (kstFunctions.r_kst_get_last_validation_error) {
        int code = kstFunctions.r_kst_get_last_validation_error(secureHandle);
        if (code != 0) logError(ovLog, "%s", kstErrorText(code));
    }
}
