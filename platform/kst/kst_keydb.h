// The key database: a PKCS#12 file holding the trust anchors (every
// certificate without a key) and at most one client certificate with its
// private key, whose friendly name is its label.
#pragma once

#include <string>
#include <vector>

#include "kst_openssl.h"

namespace kst {

struct KeyDb {
    std::vector<X509Ptr> anchors;
    X509Ptr cert;  // the client certificate, or null
    PKeyPtr key;
    std::string label;  // friendly name of cert
};

// KST_OK, KST_ERR_KEYRING_OPEN (missing, unreadable or not PKCS#12) or
// KST_ERR_KEYRING_PASSWORD (wrong password or damaged).
int readKeyDb(const std::string& file, const std::string& password, KeyDb* db);
// Replaces file (or creates it, readable by its owner only) with db
// encrypted under password; the old file stays whole until the new one is
// complete.  KST_OK or KST_ERR_KEYDB_WRITE.
int writeKeyDb(const std::string& file, const std::string& password, const KeyDb& db);

}  // namespace kst
