// A secure socket: one TLS connection over the caller's connected socket,
// whose every read and write goes through the environment's I/O callbacks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kst_environment.h"

namespace kst {

struct SecureSocket : Object {
    static constexpr Kind KIND = Kind::socket;
    SecureSocket() : Object(KIND) {}

    std::shared_ptr<TlsContext> context;
    SslPtr ssl;
    KstIoCallbacks callbacks{};
    int fd = -1;
    std::vector<char> userData;  // the caller's record, handed to the callbacks
    std::string peerHostName;
    bool connected = false;
    // What the callbacks reported during the current operation.
    bool timedOut = false;
    bool peerClosed = false;
    bool ioFailed = false;
    // Certificate validation of the handshake.
    std::string validationSubject;
    std::string validationLog;
    int lastValidationError = 0;
    X509Ptr presentedLeaf;  // the certificate the peer presented
    // Peer certificate elements handed out by kst_attribute_get_cert_info.
    std::vector<std::string> certTexts;
    std::vector<KstCertElement> certElements;

    void* userDataPointer() { return userData.empty() ? nullptr : userData.data(); }
};

std::unique_ptr<SecureSocket> openSecureSocket(const Environment& env);
int handshake(SecureSocket* socket);
int secureRead(SecureSocket* socket, char* buffer, int size, int* count);
int secureWrite(SecureSocket* socket, const char* data, int size, int* count);
int peerCertificateInfo(SecureSocket* socket, KstCertElement** elements, int* count);

// A BIO that reads and writes through the socket's callbacks.
BIO* newCallbackBio(SecureSocket* socket);

}  // namespace kst
