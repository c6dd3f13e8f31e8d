/*
 * Reads and writes the PKCS#12 key database. Reading checks the password against the file's MAC
 * before unpacking it, then hands key, certificate and anchors over to the KeyDb. Writing goes the
 * other way through a temporary file that is renamed over the old one as the last step.
 */
#include "kst_keydb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <cstdio>

#include "lib_kst_interface.h"

namespace kst {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

Pkcs12Ptr readPkcs12(const std::string& file) {
    FilePtr in(fopen(file.c_str(), "rb"));
    if (!in) return nullptr;
    // Null stands for a file that cannot be opened as well as for one that does not parse;
    // readKeyDb reports both alike.
    return Pkcs12Ptr(d2i_PKCS12_fp(in.get(), nullptr));
}

void takeAnchors(STACK_OF(X509) * certs, KeyDb* db) {
    while (certs && sk_X509_num(certs) > 0) db->anchors.emplace_back(sk_X509_shift(certs));
    // Frees just the emptied stack, since the certificates now belong to db; a null stack is
    // accepted.
    sk_X509_free(certs);
}

// The mode a replaced file keeps; owner-only for a new one.
mode_t modeFor(const std::string& file) {
    struct stat info;
    // The mask drops the file type: 0100640 becomes 0640.
    return stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0600;
}

}  // namespace

int readKeyDb(const std::string& file, const std::string& password, KeyDb* db) {
    ERR_clear_error();
    Pkcs12Ptr p12 = readPkcs12(file);
    if (!p12) return KST_ERR_KEYRING_OPEN;
    if (!PKCS12_verify_mac(p12.get(), password.c_str(), -1)) return KST_ERR_KEYRING_PASSWORD;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (!PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &others)) {
        ERR_clear_error();
        return KST_ERR_KEYRING_PASSWORD;
    }
    db->key.reset(key);
    db->cert.reset(cert);
    db->label.clear();
    int length = 0;
    // The alias comes with a length and is copied by it, not up to a terminating zero.
    if (cert)
        if (const unsigned char* alias = X509_alias_get0(cert, &length))
            db->label.assign(reinterpret_cast<const char*>(alias), static_cast<size_t>(length));
    takeAnchors(others, db);
    return KST_OK;
}

int writeKeyDb(const std::string& file, const std::string& password, const KeyDb& db) {
    STACK_OF(X509)* anchors = sk_X509_new_null();
    if (!anchors) return KST_ERR_NO_MEMORY;
    for (const X509Ptr& anchor : db.anchors) sk_X509_push(anchors, anchor.get());
    // OpenSSL's defaults: AES-256-CBC under PBKDF2, an HMAC-SHA256 MAC.
    Pkcs12Ptr p12(PKCS12_create(password.c_str(), db.label.empty() ? nullptr : db.label.c_str(), db.key.get(),
                                db.cert.get(), anchors, 0, 0, 0, 0, 0));
    // The stack only borrowed the anchors, so it is freed without them.
    sk_X509_free(anchors);
    if (!p12) return KST_ERR_KEYDB_WRITE;
    // In the same directory as file, because rename cannot cross file systems.
    std::string temporary = file + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return KST_ERR_KEYDB_WRITE;
    fchmod(fd, modeFor(file));
    FilePtr out(fdopen(fd, "wb"));
    // Until fdopen succeeds nothing else owns the descriptor, so it is closed by hand.
    if (!out) {
        close(fd);
        unlink(temporary.c_str());
        return KST_ERR_KEYDB_WRITE;
    }
    // fflush empties the stdio buffer into the kernel before fsync forces the data to disk, all
    // ahead of the rename.
    const bool written = i2d_PKCS12_fp(out.get(), p12.get()) == 1 && fflush(out.get()) == 0 && fsync(fd) == 0;
    out.reset();
    if (!written || rename(temporary.c_str(), file.c_str()) != 0) {
        unlink(temporary.c_str());
        return KST_ERR_KEYDB_WRITE;
    }
    return KST_OK;
}

}  // namespace kst
