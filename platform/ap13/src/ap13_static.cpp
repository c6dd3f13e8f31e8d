// The default handler: documents under DocumentRoot, for requests that no
// module handled.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "ap13_protocol.h"
#include "ap13_request.h"

namespace ap13 {

namespace {

struct MimeEntry {
    const char* ext;
    const char* type;
};

// Extensions are stored without the dot. mimeTypeFor scans from the top and the first match wins,
// so a second row for the same extension would have no effect.
const MimeEntry mimeTable[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"json", "application/json"},
    {"xml", "text/xml"},
    {"csv", "text/csv"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"wasm", "application/wasm"},
    {"mp4", "video/mp4"},
    {"mp3", "audio/mpeg"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
};

// The caller has already found a regular file at path and passes its stat result, which supplies
// the length and date. An error status is returned only before anything is sent; once the header
// is out the result is OK.
int sendFile(request_rec* r, const char* path, const struct stat& st) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? HTTP_FORBIDDEN : HTTP_NOT_FOUND;
    r->content_type = mimeTypeFor(path);
    ap_table_set(r->headers_out, "Content-Length", std::to_string(st.st_size).c_str());
    ap_table_set(r->headers_out, "Last-Modified", httpDate(st.st_mtime).c_str());
    // Both headers must be in the table before this call, which sends them. A HEAD request stops
    // after it.
    ap_send_http_header(r);
    if (!r->header_only) {
        char buf[32768];
        ssize_t n;
        // A read of 0 (end of file) or -1 (error) ends the loop, as does a failed write to the
        // client.
        while ((n = read(fd, buf, sizeof buf)) > 0)
            if (ap_rwrite(buf, static_cast<int>(n), r) < 0) break;
    }
    close(fd);
    return OK;
}

}  // namespace

// The last dot counts only if it comes after the last slash: "/a.d/file" has its dot at 2 and its
// slash at 4, so it has no extension and gets the default. "x.tar.gz" is looked up as "gz".
const char* mimeTypeFor(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        std::string ext = path.substr(dot + 1);
        for (const auto& m : mimeTable)
            if (strcasecmp(m.ext, ext.c_str()) == 0) return m.type;
    }
    return "text/plain";
}

int defaultHandler(request_rec* r) {
    if (std::strcmp(r->method, "OPTIONS") == 0) {
        ap_table_set(r->headers_out, "Allow", "GET, HEAD, OPTIONS");
        ap_table_set(r->headers_out, "Content-Length", "0");
        ap_send_http_header(r);
        return OK;
    }
    // HEAD also arrives as M_GET, as in the Apache 1.3 API, and is told apart by header_only.
    if (r->method_number != M_GET) {
        ap_table_set(r->err_headers_out, "Allow", "GET, HEAD, OPTIONS");
        return HTTP_METHOD_NOT_ALLOWED;
    }
    // An unread body would otherwise be taken for the start of the next request on a kept-alive
    // connection.
    int rc = ap_discard_request_body(r);
    if (rc != OK) return rc;
    if (!r->filename || r->finfo.st_mode == 0) return HTTP_NOT_FOUND;
    if (S_ISDIR(r->finfo.st_mode)) {
        size_t len = std::strlen(r->uri);
        // Without the final slash a browser would resolve the page's relative links against the
        // parent directory. For "/docs" with args "a=1" on port 8080 the location ends in
        // ":8080/docs/?a=1".
        if (len == 0 || r->uri[len - 1] != '/') {
            std::string location = std::string("http://") + (r->hostname ? r->hostname : r->server->server_hostname);
            unsigned short port = ntohs(r->connection->local_addr.sin_port);
            if (port != 80) location += ":" + std::to_string(port);
            location += std::string(r->uri) + "/";
            if (r->args) location += std::string("?") + r->args;
            ap_table_set(r->headers_out, "Location", location.c_str());
            return HTTP_MOVED_PERMANENTLY;
        }
        // No slash is inserted, so the name must already end in one: "/srv/docs/" gives
        // "/srv/docs/index.html".
        std::string index = std::string(r->filename) + "index.html";
        struct stat st;
        if (stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return sendFile(r, index.c_str(), st);
        return HTTP_FORBIDDEN;
    }
    if (!S_ISREG(r->finfo.st_mode)) return HTTP_NOT_FOUND;
    return sendFile(r, r->filename, r->finfo);
}

}  // namespace ap13
