// An environment: the key store, the protocol and validation settings and
// the I/O callbacks, turned by kst_environment_init into the TLS context
// from which secure sockets are made.
#pragma once

#include <memory>
#include <string>

#include "kst_handle.h"
#include "kst_openssl.h"

namespace kst {

struct ProtocolSwitches {
    bool tls = true;  // TLS support as a whole
    bool tls10 = false;
    bool tls11 = false;
    bool tls12 = true;
    bool tls13 = true;
};

// The TLS context with the library context it was made in (FIPS mode);
// secure sockets share it, so it lives as long as the last of them.
struct TlsContext {
    LibCtxPtr library;  // freed after ssl
    SslCtxPtr ssl;
};

struct Environment : Object {
    static constexpr Kind KIND = Kind::environment;
    Environment() : Object(KIND) {}

    std::string keyringFile;
    std::string password;
    bool passwordSet = false;
    std::string stashFile;
    std::string label;
    ProtocolSwitches protocols;
    bool strictValidation = true;
    std::string sigalgNames;  // KST_TLS_SIGALG_* list; empty: OpenSSL's defaults
    LibCtxPtr fipsContext;    // set while FIPS mode is on
    KstIoCallbacks callbacks{};
    bool callbacksSet = false;
    std::shared_ptr<TlsContext> context;  // set by init
};

// The kit's version text.
const char* versionText();
// Builds the TLS context; KST_OK or a code.
int initializeEnvironment(Environment* env);
// FIPS mode on (KST_OK or KST_ERR_FIPS_UNAVAILABLE) or off.
int setFipsMode(Environment* env, bool on);
// Translates a list of KST_TLS_SIGALG_* names into OpenSSL's form; false
// for an unknown name.
bool translateSigalgs(const std::string& names, bool withTls13, std::string* openssl);

}  // namespace kst
