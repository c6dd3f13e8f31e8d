// Entry points for environments: open, settings, init, close; and the
// texts of the return codes.
#include <cstring>
#include <string>

#include "kst_api.h"
#include "kst_environment.h"
#include "kst_errors.h"

using namespace kst;

namespace {

// Takes the text by value so that each accepted case can move it into place. A refused attribute
// leaves the environment as it was.
int setKeyStoreText(Environment* env, int attribute, std::string text) {
    switch (attribute) {
        case KST_KEYRING_FILE:
            env->keyringFile = std::move(text);
            return KST_OK;
        case KST_KEYRING_PW:
            env->password = std::move(text);
            // Recorded apart from the text, so that an empty password can be told from none.
            env->passwordSet = true;
            return KST_OK;
        case KST_KEYRING_LABEL:
            env->label = std::move(text);
            return KST_OK;
        case KST_KEYRING_STASH_FILE:
            env->stashFile = std::move(text);
            return KST_OK;
        case KST_PKCS11_DRIVER_PATH:
        case KST_PKCS11_TOKEN_LABEL:
        case KST_PKCS11_TOKEN_PWD:
            return KST_ERR_PKCS11_UNSUPPORTED;
        case KST_TLS12_SIGALGS: {
            // The translation serves only as a check and is dropped; the names are stored as
            // given. A list that doesn't translate leaves the earlier one in force.
            std::string translated;
            if (!translateSigalgs(text, false, &translated)) return KST_ERR_BAD_SIGALG;
            env->sigalgNames = std::move(text);
            return KST_OK;
        }
        default:
            return KST_ERR_BAD_ATTRIBUTE;
    }
}

// Null means "not a protocol", which lets setSwitch and getSwitch go on to their other attributes.
// The pointer leads into `env`, so writing through it changes the setting.
bool* protocolSwitch(Environment* env, int attribute) {
    switch (attribute) {
        case KST_PROTOCOL_TLS:
            return &env->protocols.tls;
        case KST_PROTOCOL_TLSV10:
            return &env->protocols.tls10;
        case KST_PROTOCOL_TLSV11:
            return &env->protocols.tls11;
        case KST_PROTOCOL_TLSV12:
            return &env->protocols.tls12;
        case KST_PROTOCOL_TLSV13:
            return &env->protocols.tls13;
        default:
            return nullptr;
    }
}

bool isOnOff(int value) { return value == KST_ON || value == KST_OFF; }

// The automatic policy: TLS 1.2 and 1.3 with OpenSSL's default ciphers and
// signature algorithms, and strict validation.
void applyAutoSecurity(Environment* env) {
    // Overwrites what was set before, so order counts: a protocol switched by hand and then
    // followed by this is back at its default, while one switched afterwards keeps its value.
    env->protocols = ProtocolSwitches{};
    env->sigalgNames.clear();
    env->strictValidation = true;
}

int setSwitch(Environment* env, int attribute, int value) {
    if (bool* on = protocolSwitch(env, attribute)) {
        if (!isOnOff(value)) return KST_ERR_BAD_VALUE;
        *on = value == KST_ON;
        return KST_OK;
    }
    switch (attribute) {
        case KST_AUTO_SECURITY:
            if (!isOnOff(value)) return KST_ERR_BAD_VALUE;
            // Only KST_ON acts. KST_OFF is accepted but does not bring back the settings an
            // earlier KST_ON replaced.
            if (value == KST_ON) applyAutoSecurity(env);
            return KST_OK;
        case KST_CERT_VALIDATION_MODE:
            if (value != KST_RFC5280_STRICT && value != KST_RFC5280_NONSTRICT) return KST_ERR_BAD_VALUE;
            env->strictValidation = value == KST_RFC5280_STRICT;
            return KST_OK;
        case KST_FIPS_MODE:
            return isOnOff(value) ? setFipsMode(env, value == KST_ON) : KST_ERR_BAD_VALUE;
        case KST_PKCS11_SYMMETRIC_CIPHER:
        case KST_HW_ACCELERATOR:
            if (!isOnOff(value)) return KST_ERR_BAD_VALUE;
            // Off is already the state, so asking for it succeeds; only turning it on is refused.
            return value == KST_OFF ? KST_OK : KST_ERR_PKCS11_UNSUPPORTED;
        default:
            return KST_ERR_BAD_ATTRIBUTE;
    }
}

int getSwitch(const Environment* env, int attribute, int* value) {
    // The const_cast lets one lookup serve both directions; here the switch is only read.
    if (bool* on = protocolSwitch(const_cast<Environment*>(env), attribute)) {
        *value = *on ? KST_ON : KST_OFF;
        return KST_OK;
    }
    switch (attribute) {
        case KST_CERT_VALIDATION_MODE:
            *value = env->strictValidation ? KST_RFC5280_STRICT : KST_RFC5280_NONSTRICT;
            return KST_OK;
        // On if either place shows it: fipsContext on the environment itself, or a library held by
        // the context once there is one.
        case KST_FIPS_MODE:
            *value = env->fipsContext || (env->context && env->context->library) ? KST_ON : KST_OFF;
            return KST_OK;
        case KST_PKCS11_SYMMETRIC_CIPHER:
        case KST_HW_ACCELERATOR:
            *value = KST_OFF;
            return KST_OK;
        default:
            return KST_ERR_BAD_ATTRIBUTE;
    }
}

// Signature algorithms and unknown attributes give null too, which the caller reports as
// KST_ERR_BAD_ATTRIBUTE.
const std::string* readableText(const Environment* env, int attribute) {
    switch (attribute) {
        case KST_KEYRING_FILE:
            return &env->keyringFile;
        case KST_KEYRING_LABEL:
            return &env->label;
        case KST_KEYRING_STASH_FILE:
            return &env->stashFile;
        default:
            return nullptr;  // the password is never given back
    }
}

}  // namespace

namespace kst {

int environmentSetBuffer(Environment* env, int attribute, const char* data, int length) {
    // Once the context exists the settings are frozen, so a late change is refused instead of
    // being stored without effect.
    if (env->context) return KST_ERR_ALREADY_INITIALIZED;
    // "abcd" with length 2 stores "ab"; with length 0 the whole text is stored. A positive length
    // is taken as given, so `data` must hold that many bytes.
    const size_t size = length > 0 ? static_cast<size_t>(length) : std::strlen(data);
    return setKeyStoreText(env, attribute, std::string(data, size));
}

// The length leaves out the closing zero. Reading works before and after initialization, unlike
// setting.
int environmentGetBuffer(Environment* env, int attribute, char** data, int* length) {
    const char* text = nullptr;
    size_t size = 0;
    if (attribute == KST_VERSION_TEXT) {
        text = versionText();
        size = std::strlen(text);
    } else if (const std::string* value = readableText(env, attribute)) {
        text = value->c_str();
        size = value->size();
    } else {
        return KST_ERR_BAD_ATTRIBUTE;
    }
    *data = const_cast<char*>(text);
    *length = static_cast<int>(size);
    return KST_OK;
}

int environmentSetEnum(Environment* env, int attribute, int value) {
    return env->context ? KST_ERR_ALREADY_INITIALIZED : setSwitch(env, attribute, value);
}

int environmentGetEnum(Environment* env, int attribute, int* value) { return getSwitch(env, attribute, value); }

}  // namespace kst

extern "C" {

int kst_environment_open(KstHandle* env) {
    if (!env) return KST_ERR_BAD_ARGUMENT;
    // Allocation may throw, and guarded turns that into a return code; `*env` is then not written.
    // The caller owns the handle until kst_environment_close.
    return guarded([&] {
        *env = static_cast<Object*>(new Environment);
        return KST_OK;
    });
}

int kst_environment_close(KstHandle* env) {
    if (!env) return KST_ERR_BAD_ARGUMENT;
    Environment* environment = handleAs<Environment>(*env);
    if (!environment) return KST_ERR_BAD_HANDLE;
    // Clearing the caller's variable keeps it from naming a deleted object, but other copies of
    // the handle are not cleared and must not be used again.
    delete environment;
    *env = nullptr;
    return KST_OK;
}

int kst_environment_init(KstHandle env) {
    Environment* environment = handleAs<Environment>(env);
    if (!environment) return KST_ERR_BAD_HANDLE;
    return guarded([&] { return initializeEnvironment(environment); });
}

int kst_attribute_set_callback(KstHandle env, int attribute, KstIoCallbacks* callbacks) {
    Environment* environment = handleAs<Environment>(env);
    if (!environment) return KST_ERR_BAD_HANDLE;
    if (attribute != KST_IO_CALLBACK) return KST_ERR_BAD_ATTRIBUTE;
    // Both functions are required; a half-filled table is refused before anything is stored.
    if (!callbacks || !callbacks->read || !callbacks->write) return KST_ERR_BAD_VALUE;
    if (environment->context) return KST_ERR_ALREADY_INITIALIZED;
    // The table is copied, so the caller's struct need not outlive the call.
    environment->callbacks = *callbacks;
    environment->callbacksSet = true;
    return KST_OK;
}

const char* kst_strerror(int code) { return errorText(code); }

}  // extern "C"
