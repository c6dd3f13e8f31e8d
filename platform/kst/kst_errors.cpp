// The text of every return code, for the plug-in's log and for kstcmd.
#include "kst_errors.h"

#include "lib_kst_interface.h"

namespace {

// One row of the table below: a return code and the text shown for it.
struct CodeText {
    int code;
    // Points to a string literal, so a text handed out stays valid for the whole run and must not
    // be freed.
    const char* text;
};

// Rows are found by comparing codes, not by position, so their order is free and the codes need
// not be consecutive. A new return code needs a row here; without one it is reported with the
// fallback text of errorText.
constexpr CodeText TEXTS[] = {
    {KST_OK, "success"},
    {KST_ERR_BAD_HANDLE, "not a handle of this kit (or a handle of the wrong kind)"},
    {KST_ERR_BAD_ATTRIBUTE, "attribute not known for this handle"},
    {KST_ERR_BAD_VALUE, "attribute value not valid"},
    {KST_ERR_NO_MEMORY, "out of memory"},
    {KST_ERR_ALREADY_INITIALIZED, "environment already initialized: its attributes can no longer change"},
    {KST_ERR_NOT_INITIALIZED, "environment not initialized"},
    {KST_ERR_NO_KEYRING, "no key database file set"},
    {KST_ERR_KEYRING_OPEN, "key database cannot be read (missing, unreadable or not a PKCS#12 file)"},
    {KST_ERR_KEYRING_PASSWORD, "key database password is wrong, or the key database is damaged"},
    {KST_ERR_NO_PASSWORD, "neither a key database password nor a stash file set"},
    {KST_ERR_STASH_OPEN, "stash file cannot be read"},
    {KST_ERR_STASH_PERMISSIONS, "stash file refused: its group or others may read it (chmod 600)"},
    {KST_ERR_STASH_FORMAT, "stash file is not in the kit's format"},
    {KST_ERR_LABEL_NOT_FOUND, "no certificate with this label in the key database"},
    {KST_ERR_NO_TRUST_ANCHORS, "key database holds no trusted certificate"},
    {KST_ERR_PKCS11_UNSUPPORTED, "PKCS#11 tokens and hardware accelerators are not supported by this kit"},
    {KST_ERR_FIPS_UNAVAILABLE, "FIPS mode not available: OpenSSL's FIPS provider is not installed"},
    {KST_ERR_BAD_SIGALG, "unknown signature algorithm in the list"},
    {KST_ERR_NO_PROTOCOL, "no TLS protocol version enabled"},
    {KST_ERR_TLS_SETUP, "TLS context could not be set up"},
    {KST_ERR_NO_CALLBACKS, "no I/O callback table set"},
    {KST_ERR_NO_FD, "no socket set on the secure socket"},
    {KST_ERR_NO_PEER_NAME, "no peer host name set: the peer certificate cannot be checked"},
    {KST_ERR_HANDSHAKE, "TLS handshake failed"},
    {KST_ERR_CERT_VALIDATION, "peer certificate failed validation"},
    {KST_ERR_HOSTNAME_MISMATCH, "peer certificate does not name the host connected to"},
    {KST_ERR_IO, "socket read or write failed"},
    {KST_ERR_NOT_CONNECTED, "secure socket not connected (handshake not done or failed)"},
    {KST_ERR_NO_CERT_INFO, "no peer certificate"},
    {KST_ERR_KEYDB_WRITE, "file cannot be written"},
    {KST_ERR_BAD_ARGUMENT, "missing argument"},
    {KST_ERR_EXPIRY_UNSUPPORTED, "the key database format has no password expiry"},
    {KST_ERR_TLS_PROTOCOL, "TLS protocol error"},
    {KST_ERR_CERT_UNTRUSTED, "peer certificate not issued by a trusted certificate of the key database"},
    {KST_ERR_CERT_EXPIRED, "peer certificate (or one of its issuers) has expired"},
    {KST_ERR_CERT_NOT_YET_VALID, "peer certificate (or one of its issuers) is not yet valid"},
    {KST_ERR_IO_TIMEOUT, "socket read or write timed out"},
};

}  // namespace

namespace kst {

// Walks the table from the top and returns the text of the first row with this code, so a second
// row for the same code would have no effect. KST_OK is found in the first row, KST_ERR_IO_TIMEOUT
// only in the last; a scan this short needs no index.
const char* errorText(int code) {
    for (const CodeText& entry : TEXTS)
        if (entry.code == code) return entry.text;
    // Codes without a row end here, which lets callers print the result without testing for null.
    return "unknown kst return code";
}

}  // namespace kst
