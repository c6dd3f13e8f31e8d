/*
 * Hooks into OpenSSL's certificate verification and keeps what it learns in the socket. The
 * socket's pointer is stored in the SSL object under an index shared by the whole process, so
 * attachSocket has to run before the handshake; the callback then gets from the store context to
 * the SSL object and on to the socket. It leaves OpenSSL's verdict as it stands and records the
 * peer's certificate and the details of a failure.
 */
#include "kst_verify.h"

#include <mutex>
#include <string>

#include "kst_socket.h"

namespace kst {

namespace {

// call_once lets concurrent first handshakes agree on one index; storing under one index and
// looking up under another would lose the socket.
int socketIndex() {
    static int index = -1;
    static std::once_flag once;
    std::call_once(once, [] { index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    return index;
}

void appendLog(SecureSocket* socket, int depth, X509* cert, int error) {
    std::string& log = socket->validationLog;
    if (!log.empty()) log += "; ";
    log += "depth " + std::to_string(depth) + ": " + (cert ? distinguishedName(X509_get_subject_name(cert)) : "") +
           ": error " + std::to_string(error) + " (" + X509_verify_cert_error_string(error) + ")";
}

}  // namespace

int validationCode(long verifyResult) {
    switch (verifyResult) {
        case X509_V_OK:
            return 0;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return KST_ERR_HOSTNAME_MISMATCH;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return KST_ERR_CERT_EXPIRED;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return KST_ERR_CERT_NOT_YET_VALID;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return KST_ERR_CERT_UNTRUSTED;
        default:
            return KST_ERR_CERT_VALIDATION;
    }
}

bool attachSocket(SSL* ssl, SecureSocket* socket) { return SSL_set_ex_data(ssl, socketIndex(), socket) == 1; }

int verifyCallback(int ok, X509_STORE_CTX* store) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SecureSocket* socket = ssl ? static_cast<SecureSocket*>(SSL_get_ex_data(ssl, socketIndex())) : nullptr;
    // With no socket attached there is nowhere to record a result, so the verification fails even
    // when OpenSSL was content.
    if (!socket) return 0;
    // OpenSSL keeps no peer certificate after a failed handshake; the
    // caller's message about the failure names it all the same.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    // The callback can run several times for one chain, so the first leaf is kept. get0 lends the
    // certificate without a reference; the socket takes its own before it owns the pointer.
    if (!socket->presentedLeaf && leaf && X509_up_ref(leaf) == 1) socket->presentedLeaf.reset(leaf);
    if (ok) return 1;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    const int error = X509_STORE_CTX_get_error(store);
    // Set before the try block, so the code is there even when building the texts throws.
    socket->lastValidationError = validationCode(error);
    try {
        if (socket->validationSubject.empty() && cert)
            socket->validationSubject = distinguishedName(X509_get_subject_name(cert));
        appendLog(socket, X509_STORE_CTX_get_error_depth(store), cert, error);
    } catch (...) {
        // OpenSSL's frames cannot carry an exception; the log stays shorter.
    }
    return 0;
}

}  // namespace kst
