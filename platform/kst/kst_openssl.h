// Owning pointers for the OpenSSL objects the kit keeps, and the texts it
// makes of certificates.
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace kst {

struct OpenSslFree {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(OSSL_LIB_CTX* p) const { OSSL_LIB_CTX_free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, OpenSslFree>;

// A distinguished name in the RFC 2253 form ("CN=host,O=Org").
std::string distinguishedName(const X509_NAME* name);
// The serial number in hexadecimal.
std::string serialNumber(const X509* cert);
// A validity time as OpenSSL prints it ("Jan  1 00:00:00 2030 GMT").
std::string timeText(const ASN1_TIME* time);

}  // namespace kst
