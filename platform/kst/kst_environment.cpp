/*
 * Turns the collected settings into the TLS client context that secure sockets share.
 * initializeEnvironment finds the password, reads the key database with it, then applies protocol
 * versions, trust anchors and client certificate to a new OpenSSL context, stopping at the first
 * step that fails. The result is stored in the environment at the very end, so a failed attempt
 * leaves no context behind and can be repeated. setFipsMode has to come first, because the library
 * context is chosen when the TLS context is made.
 */
#include "kst_environment.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <string>

#include "kst_keydb.h"
#include "kst_stash.h"
#include "kst_verify.h"

namespace kst {

namespace {

int passwordOf(const Environment& env, std::string* password) {
    // The flag decides, not the text: an empty password counts once it is set, and a set password
    // wins over a stash file.
    if (env.passwordSet) {
        *password = env.password;
        return KST_OK;
    }
    if (env.stashFile.empty()) return KST_ERR_NO_PASSWORD;
    return readStash(env.stashFile, password);
}

// The client certificate to offer: the one the label names, or without a
// label the database's own key pair when it has one.
int useClientCertificate(SSL_CTX* context, const Environment& env, const KeyDb& db) {
    // The label must match exactly; a label that is not found is an error rather than a connection
    // without a certificate.
    if (!env.label.empty() && (!db.cert || db.label != env.label)) return KST_ERR_LABEL_NOT_FOUND;
    if (!db.cert || !db.key) return KST_OK;
    if (SSL_CTX_use_certificate(context, db.cert.get()) != 1 || SSL_CTX_use_PrivateKey(context, db.key.get()) != 1 ||
        SSL_CTX_check_private_key(context) != 1)
        return KST_ERR_TLS_SETUP;
    return KST_OK;
}

int trustAnchors(SSL_CTX* context, const Environment& env, const KeyDb& db) {
    if (db.anchors.empty()) return KST_ERR_NO_TRUST_ANCHORS;
    // The store belongs to the context and takes its own reference to each anchor, so db can be
    // freed after setup.
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (const X509Ptr& anchor : db.anchors)
        if (X509_STORE_add_cert(store, anchor.get()) != 1) return KST_ERR_TLS_SETUP;
    // Every certificate of the key database is trusted as it stands, an
    // intermediate or a server's own certificate too.
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
    if (env.strictValidation) flags |= X509_V_FLAG_X509_STRICT;
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context), flags);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyCallback);
    return KST_OK;
}

struct VersionRange {
    int lowest = 0, highest = 0;
    uint64_t holes = 0;
};

// OpenSSL takes a range of versions; a version switched off inside it is
// left out with its option.
bool versionRange(const ProtocolSwitches& p, VersionRange* range) {
    // The ascending order matters: the first version that is on becomes lowest, the last one
    // highest. With 1.0 and 1.2 on, 1.1 and 1.3 off, the range is 1.0 to 1.2 and holes gets
    // SSL_OP_NO_TLSv1_1; 1.3 lies above the range and needs no option.
    const struct {
        bool on;
        int version;
        uint64_t option;
    } versions[] = {{p.tls10, TLS1_VERSION, SSL_OP_NO_TLSv1},
                    {p.tls11, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
                    {p.tls12, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
                    {p.tls13, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3}};
    for (const auto& v : versions) {
        if (v.on) {
            if (!range->lowest) range->lowest = v.version;
            range->highest = v.version;
        }
    }
    for (const auto& v : versions)
        if (!v.on && v.version > range->lowest && v.version < range->highest) range->holes |= v.option;
    return range->lowest != 0;
}

int setProtocols(SSL_CTX* context, const Environment& env) {
    VersionRange range;
    // The general switch overrules the single versions; with none of them on, lowest stays 0 and
    // the range is refused.
    if (!env.protocols.tls || !versionRange(env.protocols, &range)) return KST_ERR_NO_PROTOCOL;
    if (SSL_CTX_set_min_proto_version(context, range.lowest) != 1 ||
        SSL_CTX_set_max_proto_version(context, range.highest) != 1)
        return KST_ERR_TLS_SETUP;
    // A peer that closes without close_notify ends the data like a clean
    // close; HTTP's own framing tells a cut answer from a whole one.
    SSL_CTX_set_options(context,
                        range.holes | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (env.sigalgNames.empty()) return KST_OK;
    std::string sigalgs;
    if (!translateSigalgs(env.sigalgNames, env.protocols.tls13, &sigalgs)) return KST_ERR_BAD_SIGALG;
    return SSL_CTX_set1_sigalgs_list(context, sigalgs.c_str()) == 1 ? KST_OK : KST_ERR_BAD_SIGALG;
}

}  // namespace

const char* versionText() {
    // Built on the first call and kept until the process ends, so the returned pointer stays
    // valid.
    static const std::string text = std::string("KST 8.0 on ") + OpenSSL_version(OPENSSL_VERSION);
    return text.c_str();
}

int initializeEnvironment(Environment* env) {
    if (env->context) return KST_ERR_ALREADY_INITIALIZED;
    if (!env->callbacksSet) return KST_ERR_NO_CALLBACKS;
    if (env->keyringFile.empty()) return KST_ERR_NO_KEYRING;
    std::string password;
    int rc = passwordOf(*env, &password);
    if (rc != KST_OK) return rc;
    KeyDb db;
    if ((rc = readKeyDb(env->keyringFile, password, &db)) != KST_OK) return rc;
    OPENSSL_cleanse(password.data(), password.size());
    ERR_clear_error();
    SslCtxPtr context(
        SSL_CTX_new_ex(env->fipsContext.get(), env->fipsContext ? "fips=yes" : nullptr, TLS_client_method()));
    if (!context) return KST_ERR_TLS_SETUP;
    if ((rc = setProtocols(context.get(), *env)) != KST_OK) return rc;
    if ((rc = trustAnchors(context.get(), *env, db)) != KST_OK) return rc;
    if ((rc = useClientCertificate(context.get(), *env, db)) != KST_OK) return rc;
    auto made = std::make_shared<TlsContext>();
    // The library context moves along with the TLS context made in it, which must not outlive it;
    // outside FIPS mode it is null.
    made->library = std::move(env->fipsContext);
    made->ssl = std::move(context);
    env->context = std::move(made);
    return KST_OK;
}

int setFipsMode(Environment* env, bool on) {
    if (!on) {
        env->fipsContext.reset();
        return KST_OK;
    }
    LibCtxPtr context(OSSL_LIB_CTX_new());
    if (!context) return KST_ERR_NO_MEMORY;
    // The FIPS provider brings the algorithms but no encoders or decoders for keys; those come
    // from the base provider.
    if (!OSSL_PROVIDER_load(context.get(), "fips") || !OSSL_PROVIDER_load(context.get(), "base")) {
        ERR_clear_error();
        return KST_ERR_FIPS_UNAVAILABLE;
    }
    // Reached only when both providers are loaded, so a failed attempt keeps the previous mode.
    env->fipsContext = std::move(context);
    return KST_OK;
}

}  // namespace kst
