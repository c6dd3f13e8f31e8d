// Expiry reset of the key database that ships with the product: it is
// protected by the default key-database password and carries a fixed
// password expiry, which is removed so that the shipped database keeps
// working.  Any other key database fails both password changes, which only
// writes debug lines.
#include <new>
#include <string>

#include "lib_security.h"
#include "ov_log.h"

namespace {

constexpr const char* SHIPPED_DEFAULT_PASSWORD = "Tqmzr";
// 2100-01-01T00:00:00Z.  A key database whose format has no password expiry
// answers 0, so it never matches.
constexpr int64_t SHIPPED_EXPIRY = 4102444800;

std::string defaultPassword = SHIPPED_DEFAULT_PASSWORD;
int64_t shippedExpiry = SHIPPED_EXPIRY;
int km_initialized = 0;

void initializeKeyManagementOnce() {
    if (km_initialized || !kstFunctions.r_KSTKM_Init) return;
    const int rc = kstFunctions.r_KSTKM_Init();
    OV_LOG_DEBUG("CHGPW: KSTKM_Init() returned %d", rc);
    km_initialized = 1;
}

bool carriesShippedExpiry(const char* keyring) {
    if (!kstFunctions.r_KSTKM_GetKeyDbPwdExpireTime) return true;
    int64_t expiry = 0;
    const int rc = kstFunctions.r_KSTKM_GetKeyDbPwdExpireTime(keyring, defaultPassword.c_str(), &expiry);
    if (rc != 0) {
        OV_LOG_DEBUG("CHGPW: Couldn't determine expiry for %s, %d", keyring, rc);
        return true;
    }
    OV_LOG_DEBUG("CHGPW: Expiry for %s, %ld", keyring, static_cast<long>(expiry));
    return expiry == shippedExpiry;
}

}  // namespace

void securitySetDefaultKeyDbPassword(const char* password) {
    try {
        defaultPassword = password ? password : SHIPPED_DEFAULT_PASSWORD;
    } catch (const std::bad_alloc&) {
        // The previous password stays in force.
    }
}

const char* securityGetDefaultKeyDbPassword() { return defaultPassword.c_str(); }
void securitySetShippedKeyDbExpiry(int64_t expiry) { shippedExpiry = expiry; }
int64_t securityGetShippedKeyDbExpiry() { return shippedExpiry; }

void resetKeyDbExpiry(const char* keyring) {
    if (!keyring) return;
    initializeKeyManagementOnce();
    if (!carriesShippedExpiry(keyring) || !kstFunctions.r_KSTKM_ChangeKeyDbPwd) {
        OV_LOG_DEBUG("CHGPW: No expiry change needed on %s", keyring);
        return;
    }
    OV_LOG_DEBUG("CHGPW: resetting expiry on %s", keyring);
    const std::string temporary = "xx" + defaultPassword + "xx";
    const int rc = kstFunctions.r_KSTKM_ChangeKeyDbPwd(keyring, defaultPassword.c_str(), temporary.c_str(), 0);
    if (rc != 0)
        OV_LOG_DEBUG(
            "CHGPW : lib_security: Couldn't remove expiry from keystore '%s',  maybe it's not the GA one, %d:%s",
            keyring, rc, kstErrorText(rc));
    kstFunctions.r_KSTKM_ChangeKeyDbPwd(keyring, temporary.c_str(), defaultPassword.c_str(), 0);
}
