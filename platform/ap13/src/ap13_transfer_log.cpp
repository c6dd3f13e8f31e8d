// TransferLog in the common log format:
// host ident user [time] "request line" status bytes
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "ap13_host.h"
#include "ap13_request.h"

namespace ap13 {

namespace {

// Quotes, backslashes and control characters are escaped, so that a
// request line cannot forge log lines.
std::string escaped(const char* s) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : "-"); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20 || *p >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", *p);
            out += hex;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

}  // namespace

void writeTransferLog(request_rec* r) {
    int fd = hostState().transferLogFd;
    if (fd < 0) return;
    struct tm tmv;
    localtime_r(&r->request_time, &tmv);
    char stamp[64];
    long off = tmv.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    size_t n = strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S", &tmv);
    std::snprintf(stamp + n, sizeof stamp - n, " %c%02ld%02ld", sign, off / 60, off % 60);
    conn_rec* c = r->connection;
    std::string line = escaped(c->remote_ip) + " - " + (c->user ? escaped(c->user) : "-") + " [" + stamp + "] \"" +
                       escaped(r->the_request) + "\" " + std::to_string(r->status) + " " +
                       (r->bytes_sent > 0 ? std::to_string(r->bytes_sent) : "-") + "\n";
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
}

}  // namespace ap13
