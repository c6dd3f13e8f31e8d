// Key-database management.  The key database format (PKCS#12) has no
// password expiry: an expiry is read as 0 (none) once the password has
// opened the database, and a password change with an expiry is refused.
#include <openssl/crypto.h>

#include <string>

#include "kst_api.h"
#include "kst_keydb.h"

using namespace kst;

extern "C" {

int KSTKM_Init() { return OPENSSL_init_crypto(0, nullptr) == 1 ? KST_OK : KST_ERR_NO_MEMORY; }

int KSTKM_GetKeyDbPwdExpireTime(const char* keyDb, const char* password, int64_t* expiry) {
    if (!keyDb || !password || !expiry) return KST_ERR_BAD_ARGUMENT;
    return guarded([&] {
        KeyDb db;
        const int rc = readKeyDb(keyDb, password, &db);
        if (rc == KST_OK) *expiry = 0;
        return rc;
    });
}

int KSTKM_ChangeKeyDbPwd(const char* keyDb, const char* oldPassword, const char* newPassword, int64_t expiry) {
    if (!keyDb || !oldPassword || !newPassword) return KST_ERR_BAD_ARGUMENT;
    if (!*newPassword) return KST_ERR_BAD_VALUE;
    if (expiry != 0) return KST_ERR_EXPIRY_UNSUPPORTED;
    return guarded([&] {
        KeyDb db;
        const int rc = readKeyDb(keyDb, oldPassword, &db);
        return rc == KST_OK ? writeKeyDb(keyDb, newPassword, db) : rc;
    });
}

}  // extern "C"
