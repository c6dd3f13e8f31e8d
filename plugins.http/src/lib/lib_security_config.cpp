/*
 * Holds the key store settings of a TLS configuration together with the kit environment opened
 * from them, and closes that environment when the record goes. The setters copy text into optional
 * fields, so an unset value (null) stays distinct from an empty one, and the getters lend out
 * pointers into those fields. The set-up code reads the fields, opens an environment and stores
 * its handle here. From then on the record owns the handle, and destroying the record is what
 * closes it. The functions that take a record accept null and answer with a fixed value.
 */
#include "lib_security_config.h"

#include <sys/stat.h>
#include <cstring>
#include <new>
#include <string_view>

#include "lib_security.h"
#include "ov_log.h"

namespace {

// Null clears the field and counts as success. The new string is built before it is moved into the
// field, so when memory runs out the old value stays and the result is 0.
int setText(std::optional<std::string>& field, const char* text) {
    if (!text) {
        field.reset();
        return 1;
    }
    try {
        field = std::string(text);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

// The pointer belongs to the field: it is valid until the field is set again or the record is
// destroyed.
const char* textOf(const std::optional<std::string>& field) { return field ? field->c_str() : nullptr; }

}  // namespace

HTSecurityConfig* htsecurityConfigCreate() {
    HTSecurityConfig* config = new (std::nothrow) HTSecurityConfig;
    if (!config) OV_LOG_ERROR("lib_security_config: htsecurityConfigCreate: Failed to create security config object");
    return config;
}

int htsecurityConfigSetKeyring(HTSecurityConfig* config, const char* keyring) {
    if (!config) return 0;
    if (keyring) lib_checkDirExists(keyring);
    return setText(config->keyring, keyring);
}

int htsecurityConfigSetStashfile(HTSecurityConfig* config, const char* stashfile) {
    if (!config) return 0;
    if (stashfile && *stashfile) lib_checkDirExists(stashfile);
    return setText(config->stashfile, stashfile);
}

int htsecurityConfigSetPassword(HTSecurityConfig* config, const char* password) {
    return config ? setText(config->password, password) : 0;
}

int htsecurityConfigSetCertLabel(HTSecurityConfig* config, const char* certLabel) {
    return config ? setText(config->certLabel, certLabel) : 0;
}

const char* htsecurityConfigGetKeyring(const HTSecurityConfig* c) { return c ? textOf(c->keyring) : nullptr; }
const char* htsecurityConfigGetStashfile(const HTSecurityConfig* c) { return c ? textOf(c->stashfile) : nullptr; }
const char* htsecurityConfigGetPassword(const HTSecurityConfig* c) { return c ? textOf(c->password) : nullptr; }
const char* htsecurityConfigGetCertLabel(const HTSecurityConfig* c) { return c ? textOf(c->certLabel) : nullptr; }
void* htsecurityConfigGetEnvHandle(const HTSecurityConfig* c) { return c ? c->envHandle : nullptr; }

int htsecurityConfigSetEnvHandle(HTSecurityConfig* config, void* envHandle) {
    if (!config) return 0;
    config->envHandle = envHandle;
    return 1;
}

int htsecurityConfigSetCommon(HTSecurityConfig* config) {
    if (!config) return 0;
    config->common = 1;
    return 1;
}

int htsecurityConfigGetCommon(const HTSecurityConfig* config) { return config ? config->common : -1; }

int htsecurityConfigDestroy(HTSecurityConfig* config) {
    if (!config) return 1;
    OV_LOG_DEBUG("lib_security_config: htsecurityConfigDestroy: freeing SSLconfig=%p; env_handle=%p",
                 static_cast<void*>(config), config->envHandle);
    if (config->envHandle) {
        OV_LOG_DEBUG("lib_security_config: htsecurityConfigDestroy: close env_handle=%p", config->envHandle);
        // The table entry is null while the kit is not loaded, so it is tested before the call. A
        // failed close is only logged, and the record is deleted either way.
        if (kstFunctions.r_kst_environment_close) {
            int rc = kstFunctions.r_kst_environment_close(&config->envHandle);
            if (rc != 0)
                OV_LOG_ERROR(
                    "lib_security_config: htsecurityConfigDestroy: Failed in r_kst_environment_close: %s (kst rc = %d)",
                    kstErrorText(rc), rc);
        }
    }
    delete config;
    return 1;
}

void htsecurityConfigDestroyData(void* config) { htsecurityConfigDestroy(static_cast<HTSecurityConfig*>(config)); }

int SSLenv_compare(const HTSecurityConfig* a, const HTSecurityConfig* b) {
    // A record without a key database equals nothing, not even another one without.
    if (!a || !b || !a->keyring || !b->keyring) return 1;
    if (*a->keyring != *b->keyring) return 1;
    // An absent label and an empty one differ: null against "" gives 1.
    if (a->certLabel.has_value() != b->certLabel.has_value()) return 1;
    if (a->certLabel && *a->certLabel != *b->certLabel) return 1;
    return 0;
}

int lib_checkDirExists(const char* path) {
    if (!path) return 0;
    const size_t length = std::strlen(path);
    if (length >= 1024) {
        OV_LOG_DEBUG("lib_security_config: lib_checkDirExists: path longer than 1024 : %s", path);
        return 1;
    }
    // Both slash kinds count as separators. For "/opt/keys/plugin.kdb" last is 9, so the directory
    // is the first 9 characters, "/opt/keys". A bare file name has no directory to check and gives
    // 1, and for "/plugin.kdb" last is 0, where the root is named explicitly because the cut would
    // be empty.
    const size_t last = std::string_view(path).find_last_of("/\\");
    if (last == std::string_view::npos) return 1;
    const std::string directory = last == 0 ? std::string("/") : std::string(path, last);
    // Checked with stat rather than by changing into the directory: the
    // working directory is process-wide and other threads may rely on it.
    struct stat info;
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        OV_LOG_ERROR("lib_security_config: lib_checkDirExists: %s path was not found.", directory.c_str());
        return 0;
    }
    OV_LOG_DEBUG("lib_security_config: lib_checkDirExists: %s path is valid.", directory.c_str());
    return 1;
}
