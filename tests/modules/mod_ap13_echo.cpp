// A module for the host's tests: claims /mod/... in the translate step,
// echoes what it read through ap_get_client_block, and declines the rest.
// Its directives name a greeting and a file where it records its hooks
// (initializer, pool cleanup, child init and exit, logger, the cleanup of
// what it kept with a connection).
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ap13_config.h"
#include "ap13_log.h"
#include "ap13_protocol.h"

extern "C" module echo_test_module;

namespace {

struct EchoConfig {
    const char* greeting;
    const char* hookLog;
};

EchoConfig* configOf(server_rec* s) {
    return static_cast<EchoConfig*>(ap_get_module_config(s->module_config, &echo_test_module));
}

void record(server_rec* s, const std::string& line) {
    EchoConfig* cfg = s ? configOf(s) : nullptr;
    if (!cfg || !cfg->hookLog) return;
    FILE* f = std::fopen(cfg->hookLog, "a");
    if (f) {
        std::fprintf(f, "%s pid=%ld\n", line.c_str(), static_cast<long>(getpid()));
        std::fclose(f);
    }
}

void* createConfig(pool* p, server_rec*) { return ap_pcalloc(p, sizeof(EchoConfig)); }

const char* setGreeting(cmd_parms* cmd, void*, const char* arg) {
    configOf(cmd->server)->greeting = ap_pstrdup(cmd->pool, arg);
    return nullptr;
}

const char* setHookLog(cmd_parms* cmd, void*, const char* arg) {
    if (arg[0] != '/') return "EchoHookLog needs an absolute path";
    configOf(cmd->server)->hookLog = ap_pstrdup(cmd->pool, arg);
    return nullptr;
}

struct CleanupData {
    server_rec* s;
    int generation;
};

void onCleanup(void* data) {
    auto* d = static_cast<CleanupData*>(data);
    record(d->s, "cleanup generation=" + std::to_string(d->generation));
}

void echoInit(server_rec* s, pool* p) {
    record(s,
           "init generation=" + std::to_string(ap_my_generation) + " configtest=" + std::to_string(ap_configtestonly));
    // What a module says while it starts, both ways a module may say it.
    std::fprintf(stderr, "echo module: init generation=%d on standard error\n", ap_my_generation);
    std::fflush(stderr);
    ap_log_error(APLOG_MARK, APLOG_NOTICE | APLOG_NOERRNO, s, "echo module: init generation=%d through the error log",
                 ap_my_generation);
    auto* d = static_cast<CleanupData*>(ap_palloc(p, sizeof(CleanupData)));
    d->s = s;
    d->generation = ap_my_generation;
    ap_register_cleanup(p, d, onCleanup, ap_null_cleanup);
}

void echoChildInit(server_rec* s, pool*) { record(s, "child_init"); }
void echoChildExit(server_rec* s, pool*) { record(s, "child_exit"); }

bool ours(request_rec* r) { return r->uri && std::strncmp(r->uri, "/mod/", 5) == 0; }

int echoTranslate(request_rec* r) {
    if (!ours(r)) return DECLINED;
    ap_table_set(r->notes, "echo-translated", "1");
    return OK;
}

int echoFixups(request_rec* r) {
    if (ap_table_get(r->notes, "echo-translated")) ap_table_set(r->notes, "echo-fixups", "1");
    return OK;
}

int echoLogger(request_rec* r) {
    if (ap_table_get(r->notes, "echo-translated")) record(r->server, "logger status=" + std::to_string(r->status));
    return OK;
}

std::string argument(request_rec* r, const char* name) {
    if (!r->args) return "";
    std::string args = r->args, key = std::string(name) + "=";
    for (size_t pos = 0; pos < args.size();) {
        size_t amp = args.find('&', pos);
        std::string item = args.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (item.compare(0, key.size(), key) == 0) return item.substr(key.size());
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return "";
}

// ap_psprintf on the request's pool, by case name (?format=NAME): short
// texts in the current block, long ones past it, and formats beyond the
// plain conversions.
std::string formatted(request_rec* r, const std::string& name) {
    pool* p = r->pool;
    const char* absent = ap_table_get(r->notes, "echo-no-such-note");
    std::string wide(3000, 'w');
    if (name == "status") return ap_psprintf(p, "%d %s", 404, "Not Here");
    if (name == "extremes") return ap_psprintf(p, "%d|%i|%u|%ld|%lu", INT_MIN, -7, UINT_MAX, LONG_MIN, ULONG_MAX);
    if (name == "null") return ap_psprintf(p, "[%s]", absent);
    if (name == "percent") return ap_psprintf(p, "100%% of %s%%", "it");
    if (name == "flags") return ap_psprintf(p, "%5d|%-4s|%x|%c|%lld", 42, "ab", 255, 'z', -5LL);
    if (name == "blocks") {
        std::string all;
        for (int i = 0; i < 4; ++i) all += ap_psprintf(p, "%s%d;", wide.c_str(), i);
        return all;
    }
    if (name == "large") return ap_psprintf(p, "%s%s%s|%u", wide.c_str(), wide.c_str(), wide.c_str(), 9u);
    if (name == "large-flags") return ap_psprintf(p, "%.2s%s%s%s", "abc", wide.c_str(), wide.c_str(), wide.c_str());
    return "unknown case";
}

// What the module keeps with a connection (?conn=BYTES): every request adds
// a piece of BYTES bytes to the connection's pool, found again by the next
// requests through the connection's context; the answer and, when the
// connection closes, a cleanup on its pool tell whether every piece still
// holds what was written into it.
struct ConnPiece {
    ConnPiece* next;
    size_t bytes;
    unsigned char fill;
    unsigned char* data;
};

struct ConnKeep {
    server_rec* s;
    int requests;
    ConnPiece* pieces;
};

bool piecesIntact(const ConnKeep* k) {
    for (const ConnPiece* p = k->pieces; p; p = p->next)
        for (size_t i = 0; i < p->bytes; ++i)
            if (p->data[i] != p->fill) return false;
    return true;
}

void onConnectionCleanup(void* data) {
    auto* k = static_cast<ConnKeep*>(data);
    record(k->s,
           "connection cleanup requests=" + std::to_string(k->requests) + " intact=" + (piecesIntact(k) ? "1" : "0"));
}

std::string keepWithConnection(request_rec* r, size_t bytes) {
    conn_rec* c = r->connection;
    auto* k = static_cast<ConnKeep*>(ap_ctx_get(c->ctx, "echo-conn"));
    if (!k) {
        k = static_cast<ConnKeep*>(ap_pcalloc(c->pool, sizeof(ConnKeep)));
        k->s = r->server;
        ap_ctx_set(c->ctx, "echo-conn", k);
        ap_register_cleanup(c->pool, k, onConnectionCleanup, ap_null_cleanup);
    }
    ++k->requests;
    auto* piece = static_cast<ConnPiece*>(ap_palloc(c->pool, sizeof(ConnPiece)));
    piece->bytes = bytes;
    piece->fill = static_cast<unsigned char>('a' + k->requests % 26);
    piece->data = static_cast<unsigned char*>(ap_palloc(c->pool, static_cast<int>(bytes)));
    std::memset(piece->data, piece->fill, bytes);
    piece->next = k->pieces;
    k->pieces = piece;
    return "conn-requests=" + std::to_string(k->requests) + " intact=" + (piecesIntact(k) ? "1" : "0") + "\n";
}

int echoHandler(request_rec* r) {
    if (!ap_table_get(r->notes, "echo-translated")) return DECLINED;
    if (!argument(r, "status").empty()) return std::atoi(argument(r, "status").c_str());
    int rc = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    if (rc != OK) return rc;
    std::string body;
    if (ap_should_client_block(r)) {
        // &read=N reads in pieces of N bytes (1000 by default), &wait=MS
        // lets the body arrive before the first read.
        const long wait = std::clamp(std::atol(argument(r, "wait").c_str()), 0L, 5000L);
        if (wait > 0) usleep(static_cast<useconds_t>(wait * 1000));
        const long size = std::clamp(std::atol(argument(r, "read").c_str()), 0L, 1L << 20);
        std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1000));
        long n;
        ap_soft_timeout("echo module read", r);
        while ((n = ap_get_client_block(r, buf.data(), static_cast<int>(buf.size()))) > 0)
            body.append(buf.data(), static_cast<size_t>(n));
        ap_kill_timeout(r);
        if (n < 0) {
            r->status = HTTP_BAD_REQUEST;
            return DONE;
        }
    }
    EchoConfig* cfg = configOf(r->server);
    std::string text = std::string("greeting=") + (cfg->greeting ? cfg->greeting : "") + "\nmethod=" + r->method +
                       "\nuri=" + r->uri + "\nargs=" + (r->args ? r->args : "") + "\nprotocol=" + r->protocol +
                       "\nhostname=" + (r->hostname ? r->hostname : "") +
                       "\nfixups=" + (ap_table_get(r->notes, "echo-fixups") ? "1" : "0") +
                       "\nchunked=" + std::to_string(r->read_chunked) + "\nbody-length=" + std::to_string(body.size()) +
                       "\n\n" + body;
    if (!argument(r, "format").empty()) text = "formatted=" + formatted(r, argument(r, "format")) + "\n" + text;
    if (!argument(r, "conn").empty())
        text = keepWithConnection(
                   r, static_cast<size_t>(std::clamp(std::atol(argument(r, "conn").c_str()), 1L, 1L << 20))) +
               text;
    long pad = std::atol(argument(r, "pad").c_str());
    if (pad > 0) text.append(static_cast<size_t>(pad), 'x');
    r->content_type = "text/plain";
    if (argument(r, "framing") == "length")
        ap_table_set(r->headers_out, "Content-Length", std::to_string(text.size()).c_str());
    if (argument(r, "framing") == "oddcase") {
        // Headers the host writes itself, named in other cases than usual,
        // and names of the same lengths that are not theirs.
        ap_table_set(r->headers_out, "content-LENGTH", std::to_string(text.size()).c_str());
        ap_table_set(r->headers_out, "SERVER", "module");
        ap_table_set(r->headers_out, "date", "yesterday");
        ap_table_set(r->headers_out, "KEEP-alive", "timeout=1");
        ap_table_set(r->headers_out, "CONTENT-type", "text/html");
        ap_table_set(r->headers_out, "Content-Lengtx", "7");
        ap_table_set(r->headers_out, "Dat_", "8");
    }
    ap_table_add(r->headers_out, "Set-Cookie", "a=1");
    ap_table_add(r->headers_out, "Set-Cookie", "b=2");
    ap_send_http_header(r);
    // In a few writes, flushed, as a module relaying an answer does.
    size_t third = text.size() / 3 + 1;
    for (size_t pos = 0; pos < text.size(); pos += third) {
        size_t n = text.size() - pos < third ? text.size() - pos : third;
        if (ap_rwrite(text.data() + pos, static_cast<int>(n), r) != static_cast<int>(n) || ap_rflush(r) < 0) break;
    }
    return OK;
}

const command_rec echoCommands[] = {
    {"EchoGreeting", setGreeting, nullptr, RSRC_CONF, TAKE1, "a greeting text"},
    {"EchoHookLog", setHookLog, nullptr, RSRC_CONF, TAKE1, "the file where hooks are recorded"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

const handler_rec echoHandlers[] = {
    {"*/*", echoHandler},
    {nullptr, nullptr},
};

}  // namespace

extern "C" {

module echo_test_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_ap13_echo.c",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE_EAPI,
    echoInit,
    nullptr,
    nullptr,
    createConfig,
    nullptr,
    echoCommands,
    echoHandlers,
    echoTranslate,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    echoFixups,
    echoLogger,
    nullptr,
    echoChildInit,
    echoChildExit,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // extern "C"
