// A test module that waits on a descriptor of its own as a module relaying
// to a back end does: /waitio?port=N&ms=M connects to 127.0.0.1:N, waits
// through the host's ap_wait_io for a byte (at most M ms) and answers what
// came: "wait=1 byte=X", "wait=0" on a time-out, "wait=-1" on failure.
// With &out=1 it first waits until it may write, as a module writing its
// request does, and with &pause=P it first sleeps P ms (holding the thread),
// so that the back end's byte is there before the first wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ap13_config.h"
#include "ap13_protocol.h"
#include "ap13_wait_io.h"

namespace {

long argument(const request_rec* r, const char* key) {
    const char* args = r->args ? r->args : "";
    const char* at = std::strstr(args, key);
    return at ? std::atol(at + std::strlen(key)) : -1;
}

int connectLoopback(long port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string awaitByte(long port, long ms, bool writeFirst, long pauseMs) {
    int fd = connectLoopback(port);
    if (fd < 0) return "wait=-1 connect";
    if (pauseMs > 0) usleep(static_cast<useconds_t>(pauseMs) * 1000);
    if (writeFirst && ap_wait_io(fd, POLLOUT, static_cast<int>(ms)) != 1) {
        close(fd);
        return "wait=-1 out";
    }
    int rc = ap_wait_io(fd, POLLIN, static_cast<int>(ms));
    std::string text = "wait=" + std::to_string(rc);
    char byte = 0;
    if (rc == 1 && read(fd, &byte, 1) == 1) text += std::string(" byte=") + byte;
    close(fd);
    return text;
}

int waitHandler(request_rec* r) {
    if (!r->uri || std::strcmp(r->uri, "/waitio") != 0) return DECLINED;
    std::string text =
        awaitByte(argument(r, "port="), argument(r, "ms="), argument(r, "out=") == 1, argument(r, "pause="));
    r->content_type = "text/plain";
    ap_table_set(r->headers_out, "Content-Length", std::to_string(text.size()).c_str());
    ap_send_http_header(r);
    ap_rwrite(text.data(), static_cast<int>(text.size()), r);
    return OK;
}

const handler_rec waitHandlers[] = {
    {"*/*", waitHandler},
    {nullptr, nullptr},
};

}  // namespace

extern "C" {

module waitio_test_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_ap13_waitio.c",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE_EAPI,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    waitHandlers,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // extern "C"
