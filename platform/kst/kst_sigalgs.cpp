// The TLS 1.2 signature-algorithm list in the kit's names, translated into
// OpenSSL's.
#include <cstring>
#include <sstream>
#include <string>

#include "kst_environment.h"

namespace kst {

namespace {

// Pairs a name of the kit with the spelling OpenSSL expects in its list.
struct SigalgName {
    const char* kit;
    const char* openssl;
};

constexpr SigalgName NAMES[] = {
    {"KST_TLS_SIGALG_RSA_WITH_SHA1", "RSA+SHA1"},
    {"KST_TLS_SIGALG_RSA_WITH_SHA224", "RSA+SHA224"},
    {"KST_TLS_SIGALG_RSA_WITH_SHA256", "RSA+SHA256"},
    {"KST_TLS_SIGALG_RSA_WITH_SHA384", "RSA+SHA384"},
    {"KST_TLS_SIGALG_RSA_WITH_SHA512", "RSA+SHA512"},
    {"KST_TLS_SIGALG_ECDSA_WITH_SHA1", "ECDSA+SHA1"},
    {"KST_TLS_SIGALG_ECDSA_WITH_SHA224", "ECDSA+SHA224"},
    {"KST_TLS_SIGALG_ECDSA_WITH_SHA256", "ECDSA+SHA256"},
    {"KST_TLS_SIGALG_ECDSA_WITH_SHA384", "ECDSA+SHA384"},
    {"KST_TLS_SIGALG_ECDSA_WITH_SHA512", "ECDSA+SHA512"},
    {"KST_TLS_SIGALG_RSAPSS_WITH_SHA256", "rsa_pss_rsae_sha256"},
    {"KST_TLS_SIGALG_RSAPSS_WITH_SHA384", "rsa_pss_rsae_sha384"},
    {"KST_TLS_SIGALG_RSAPSS_WITH_SHA512", "rsa_pss_rsae_sha512"},
    {"KST_TLS_SIGALG_ED25519", "ed25519"},
};

// TLS 1.3 forbids PKCS#1 v1.5 signatures; without these an RSA server could
// not complete a TLS 1.3 handshake under a TLS 1.2 list.
constexpr const char* TLS13_RSA = "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512";

// The comparison is exact, upper and lower case included; null means the name is unknown.
const char* opensslName(const std::string& kit) {
    for (const SigalgName& name : NAMES)
        if (kit == name.kit) return name.openssl;
    return nullptr;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    // For two blanks, X and a tab, first is 2 and the last kept position is 2, which gives a
    // length of 1.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool translateSigalgs(const std::string& names, bool withTls13, std::string* openssl) {
    std::istringstream list(names);
    std::string out;
    // A comma at the very end yields no further item, but an empty item between two commas is
    // looked up and makes the whole list fail.
    for (std::string item; std::getline(list, item, ',');) {
        const char* name = opensslName(trimmed(item));
        if (!name) return false;
        if (!out.empty()) out += ':';
        out += name;
    }
    if (out.empty()) return false;
    // One RSA-PSS name in the list is enough to keep it as given. Otherwise, with TLS 1.3 on,
    // RSA+SHA256 alone becomes RSA+SHA256 followed by the three names of TLS13_RSA.
    if (withTls13 && out.find("rsa_pss_rsae") == std::string::npos) out += std::string(":") + TLS13_RSA;
    *openssl = out;
    // The caller's string is written on success only.
    return true;
}

}  // namespace kst
