/*
 * Makes the certificate texts, printing names and times into a memory BIO; where there is nothing
 * to print, the result is an empty string.
 */
#include "kst_openssl.h"

#include <openssl/bn.h>

namespace kst {

namespace {

std::string drain(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO, so it is copied before the BIO is freed.
    return length > 0 && data ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace

std::string distinguishedName(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !name) return "";
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
    return drain(bio.get());
}

std::string serialNumber(const X509* cert) {
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (!number) return "";
    char* hex = BN_bn2hex(number);
    std::string text = hex ? hex : "";
    // Accepts null, so a failed conversion needs no separate path.
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

std::string timeText(const ASN1_TIME* time) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !time) return "";
    ASN1_TIME_print(bio.get(), time);
    return drain(bio.get());
}

}  // namespace kst
