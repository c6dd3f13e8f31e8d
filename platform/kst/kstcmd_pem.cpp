#include "kstcmd_pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace kstcmd {

namespace {

kst::BioPtr openFile(const std::string& file) { return kst::BioPtr(BIO_new_file(file.c_str(), "r")); }

}  // namespace

std::vector<kst::X509Ptr> readCertificates(const std::string& file) {
    std::vector<kst::X509Ptr> certs;
    kst::BioPtr in = openFile(file);
    if (!in) return certs;
    while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
    ERR_clear_error();  // the end of the file reads as an error
    return certs;
}

kst::PKeyPtr readPrivateKey(const std::string& file) {
    kst::BioPtr in = openFile(file);
    if (!in) return nullptr;
    // An empty passphrase: an encrypted key fails instead of prompting.
    kst::PKeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, const_cast<char*>("")));
    ERR_clear_error();
    return key;
}

}  // namespace kstcmd
