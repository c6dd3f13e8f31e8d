// Certificate validation of the back end: OpenSSL checks the chain against
// the key database's anchors and the certificate against the peer's host
// name; this records what failed for the validation log and the last
// validation error.
#pragma once

#include <openssl/ssl.h>

namespace kst {

struct SecureSocket;

int verifyCallback(int ok, X509_STORE_CTX* store);
// Ties a socket to its SSL object, so that the callback can find it.
bool attachSocket(SSL* ssl, SecureSocket* socket);
// The kit's code for an X509_V_ERR_* value (0 for X509_V_OK).
int validationCode(long verifyResult);

}  // namespace kst
