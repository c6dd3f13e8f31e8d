// Reading the httpd.conf subset: the host's directives, LoadModule, and the
// directives of loaded modules from their command tables.
#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "ap13_host.h"
#include "ap13_log.h"
#include "ap13_modules.h"

namespace ap13 {

// Turns a configuration file into a filled HostConfig and a server_rec. readConfiguration joins
// continued lines, lets the loaded modules rewrite each one, splits it into words and looks the
// lowercased name up in the host's table first and in the modules' command tables second. Handlers
// answer with a string: empty means success, and other text ends the reading with that line's
// number. Modules are loaded while the file is being read, so a module's own directives have to
// follow its LoadModule line. The TLS context and the copy of the settings into server_rec wait
// for the last line, which leaves the order of the host's other settings free.
std::string resolvePath(const std::string& dir, const std::string& path) {
    // An empty path stays empty instead of turning into the directory itself. With dir
    // "/etc/ap13", "logs/error" becomes "/etc/ap13/logs/error", while "/var/log/error" is returned
    // untouched.
    if (path.empty() || path[0] == '/') return path;
    return dir + "/" + path;
}

namespace {

// What a directive handler may read or change, built once per readConfiguration call. It holds a
// reference to the caller's HostConfig and owns nothing, so it must not outlive that call.
struct ReadContext {
    HostConfig& cfg;
    pool* pconf;
    pool* ptemp;
    server_rec* s;
};

using Args = std::vector<std::string>;
using HostDirective = std::function<std::string(ReadContext&, const Args&)>;

// Words of a directive line; "..." and '...' group words (backslash escapes
// the quote inside).
bool splitWords(const std::string& line, Args& words) {
    // A quote groups only where a word begins: a"b c" gives the two words a"b and c". An empty
    // pair of quotes yields an empty word, which counts as an argument, and text right after a
    // closing quote starts a new word.
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string w;
        if (line[i] == '"' || line[i] == '\'') {
            char q = line[i++];
            while (i < line.size() && line[i] != q) {
                // Only a backslash before the quote character in use is dropped; others stay in
                // the word, so "a\"b\.c" becomes a"b\.c and patterns keep their escapes.
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == q) ++i;
                w += line[i++];
            }
            // The line ended inside the quotes. Words found earlier are already in the output, so
            // a caller must not use them after false.
            if (i >= line.size()) return false;
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') w += line[i++];
        }
        words.push_back(w);
    }
    return true;
}

std::string wantArgs(const Args& a, size_t n, const char* name, const char* help) {
    if (a.size() == n) return "";
    // The wording covers counts of one and two only; a directive with another count needs its own
    // text here.
    return std::string(name) + " takes " + (n == 1 ? "one argument" : "two arguments") + ", " + help;
}

// Parses one decimal argument within min and max, both included. The output is written only on
// success, so a rejected value leaves the setting as it was.
std::string number(const Args& a, const char* name, const char* help, long min, long max, long& out) {
    std::string e = wantArgs(a, 1, name, help);
    if (!e.empty()) return e;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    long v = std::strtol(a[0].c_str(), &end, 10);
    // The tests cover overflow, no digits at all, trailing text such as "30s", and the range, in
    // that order.
    if (errno || end == a[0].c_str() || *end || v < min || v > max)
        return std::string(name) + " must be a number from " + std::to_string(min) + " to " + std::to_string(max) +
               ", not '" + a[0] + "'";
    out = v;
    return "";
}

std::string intDirective(const Args& a, const char* name, const char* help, long min, long max, int& field) {
    long v = 0;
    std::string e = number(a, name, help, min, max, v);
    // The cast loses nothing because the upper limits passed in, 1000000 at most, fit an int.
    // LimitRequestBody calls number directly, as its field is a long.
    if (e.empty()) field = static_cast<int>(v);
    return e;
}

std::string flag(const Args& a, const char* name, bool& field) {
    if (a.size() == 1 && (strcasecmp(a[0].c_str(), "on") == 0 || strcasecmp(a[0].c_str(), "off") == 0)) {
        field = strcasecmp(a[0].c_str(), "on") == 0;
        return "";
    }
    return std::string(name) + " must be On or Off";
}

std::string pathDirective(ReadContext& c, const Args& a, const char* name, const char* help, std::string& field) {
    std::string e = wantArgs(a, 1, name, help);
    // The path is made absolute or relative to the configuration file's directory here; whether
    // the file exists is not checked at this point.
    if (e.empty()) field = resolvePath(c.cfg.configDir, a[0]);
    return e;
}

std::string listenOn(ReadContext& c, const Args& a, const std::string& name, bool tls) {
    std::string e = wantArgs(a, 1, name.c_str(), "a port number or an IPv4 address:port");
    if (!e.empty()) return e;
    ListenAddress where;
    where.text = a[0];
    where.tls = tls;
    std::string host = "0.0.0.0", port = a[0];
    size_t colon = a[0].rfind(':');
    if (colon != std::string::npos) {
        host = a[0].substr(0, colon);
        port = a[0].substr(colon + 1);
        if (host == "*") host = "0.0.0.0";
    }
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || p < 0 || p > 65535) return name + ": invalid port '" + port + "'";
    if (inet_pton(AF_INET, host.c_str(), &where.addr) != 1) return name + ": invalid IPv4 address '" + host + "'";
    where.port = static_cast<uint16_t>(p);
    // The tls mark is not compared, so Listen 443 and SSLListen 443 clash. Port 0 may repeat,
    // since the system picks a free port for each bind.
    for (const auto& l : c.cfg.listens)
        if (l.addr.s_addr == where.addr.s_addr && l.port == where.port && p != 0)
            return name + ": " + a[0] + " is given twice";
    c.cfg.listens.push_back(where);
    return "";
}

std::string listen(ReadContext& c, const Args& a) { return listenOn(c, a, "Listen", false); }
std::string sslListen(ReadContext& c, const Args& a) { return listenOn(c, a, "SSLListen", true); }

std::string verifyClient(ReadContext& c, const Args& a) {
    std::string e = wantArgs(a, 1, "SSLVerifyClient", "none, optional or require");
    if (e.empty() && !http1::parseVerifyClient(a[0], c.cfg.tlsSettings.verifyClient))
        e = "SSLVerifyClient must be none, optional or require, not '" + a[0] + "'";
    return e;
}

// A TLS listener needs its certificate; certificates given without one are
// checked all the same, so that -t finds a broken file before it is used.
std::string makeTlsContext(HostConfig& cfg) {
    bool listening = false;
    for (const auto& l : cfg.listens) listening = listening || l.tls;
    const http1::TlsServerSettings& s = cfg.tlsSettings;
    // A CA file or a verify mode alone does not lead here to a context; it takes a TLS listener, a
    // certificate or a key. Otherwise cfg.tls stays unset and that is no error.
    if (!listening && s.certificateFile.empty() && s.keyFile.empty()) return "";
    std::string error;
    cfg.tls = http1::TlsContext::makeServer(s, error);
    return cfg.tls ? "" : "ap13d: " + error;
}

std::string logLevel(ReadContext& c, const Args& a) {
    // The position in the array is the level stored, so "warn" gives 4 and "debug" gives 7.
    // Reordering the names would change what each one means.
    static const char* const names[] = {"emerg", "alert", "crit", "error", "warn", "notice", "info", "debug"};
    if (a.size() == 1)
        for (int i = 0; i < 8; ++i)
            if (strcasecmp(a[0].c_str(), names[i]) == 0) {
                c.cfg.logLevel = i;
                return "";
            }
    return "LogLevel requires one of emerg, alert, crit, error, warn, notice, info, debug";
}

// Keys must be lower case, because the caller lowercases the directive name before the lookup. The
// handlers capture nothing and get their state through ReadContext, which lets one table, built on
// first use, serve repeated reads.
const std::map<std::string, HostDirective>& hostDirectives() {
    static const std::map<std::string, HostDirective> table = {
        {"listen", listen},
        {"ssllisten", sslListen},
        {"sslcertificatefile",
         [](ReadContext& c, const Args& a) {
             return pathDirective(c, a, "SSLCertificateFile", "a PEM certificate file",
                                  c.cfg.tlsSettings.certificateFile);
         }},
        {"sslcertificatekeyfile",
         [](ReadContext& c, const Args& a) {
             return pathDirective(c, a, "SSLCertificateKeyFile", "a PEM private key file", c.cfg.tlsSettings.keyFile);
         }},
        {"sslcacertificatefile",
         [](ReadContext& c, const Args& a) {
             return pathDirective(c, a, "SSLCACertificateFile", "a PEM file of CA certificates",
                                  c.cfg.tlsSettings.caCertificateFile);
         }},
        {"sslverifyclient", verifyClient},
        {"servername",
         [](ReadContext& c, const Args& a) {
             std::string e = wantArgs(a, 1, "ServerName", "the host name of the server");
             if (e.empty()) c.cfg.serverName = a[0];
             return e;
         }},
        {"loadmodule",
         [](ReadContext& c, const Args& a) {
             std::string e = wantArgs(a, 2, "LoadModule", "a module name and the path of its shared object");
             if (!e.empty()) return e;
             // The module is loaded at once, not after the file is read, and loadModule reports a
             // failure through e.
             loadModule(c.pconf, c.s, a[0], resolvePath(c.cfg.configDir, a[1]), e);
             return e;
         }},
        {"documentroot",
         [](ReadContext& c, const Args& a) {
             return pathDirective(c, a, "DocumentRoot", "the root directory of the documents", c.cfg.documentRoot);
         }},
        {"errorlog",
         [](ReadContext& c, const Args& a) {
             return pathDirective(c, a, "ErrorLog", "the error log file", c.cfg.errorLog);
         }},
        {"transferlog",
         [](ReadContext& c, const Args& a) {
             return pathDirective(c, a, "TransferLog", "the access log file (common log format)", c.cfg.transferLog);
         }},
        {"pidfile",
         [](ReadContext& c, const Args& a) {
             return pathDirective(c, a, "PidFile", "the file for the process id", c.cfg.pidFile);
         }},
        {"timeout",
         [](ReadContext& c, const Args& a) { return intDirective(a, "Timeout", "seconds", 1, 86400, c.cfg.timeout); }},
        {"keepalive", [](ReadContext& c, const Args& a) { return flag(a, "KeepAlive", c.cfg.keepAlive); }},
        {"keepalivetimeout",
         [](ReadContext& c, const Args& a) {
             return intDirective(a, "KeepAliveTimeout", "seconds", 1, 86400, c.cfg.keepAliveTimeout);
         }},
        {"maxkeepaliverequests",
         [](ReadContext& c, const Args& a) {
             return intDirective(a, "MaxKeepAliveRequests", "a count, 0 for no limit", 0, 1000000,
                                 c.cfg.maxKeepAliveRequests);
         }},
        {"startservers",
         [](ReadContext& c, const Args& a) {
             return intDirective(a, "StartServers", "a count of child processes", 1, 256, c.cfg.startServers);
         }},
        {"threadsperchild",
         [](ReadContext& c, const Args& a) {
             return intDirective(a, "ThreadsPerChild", "a count of requests in flight", 1, 65536,
                                 c.cfg.threadsPerChild);
         }},
        {"loopthreadsperchild",
         [](ReadContext& c, const Args& a) {
             return intDirective(a, "LoopThreadsPerChild", "a count of threads", 1, 256, c.cfg.loopThreadsPerChild);
         }},
        {"limitrequestline",
         [](ReadContext& c, const Args& a) {
             return intDirective(a, "LimitRequestLine", "bytes", 64, 65536, c.cfg.limitRequestLine);
         }},
        {"limitrequestfields",
         [](ReadContext& c, const Args& a) {
             return intDirective(a, "LimitRequestFields", "a count", 1, 32767, c.cfg.limitRequestFields);
         }},
        {"limitrequestfieldsize",
         [](ReadContext& c, const Args& a) {
             return intDirective(a, "LimitRequestFieldsize", "bytes", 64, 65536, c.cfg.limitRequestFieldsize);
         }},
        {"limitrequestbody",
         [](ReadContext& c, const Args& a) {
             return number(a, "LimitRequestBody", "bytes, 0 for no limit", 0, 2147483647L, c.cfg.limitRequestBody);
         }},
        {"loglevel", logLevel},
        {"setenv",
         [](ReadContext& c, const Args& a) {
             if (a.size() != 1 && a.size() != 2)
                 return std::string("SetEnv takes a variable name and an optional value");
             // Entries are appended in file order and a repeated name is not merged; a missing
             // value is stored as an empty string.
             c.cfg.setEnv.emplace_back(a[0], a.size() == 2 ? a[1] : "");
             return std::string();
         }},
        {"ap13scheme",
         [](ReadContext& c, const Args& a) {
             std::string e = wantArgs(a, 1, "AP13Scheme", "http or https");
             // Testing e first also keeps a[0] from being read when no argument was given. The
             // comparison is case-sensitive, unlike that of On and Off.
             if (e.empty() && a[0] != "http" && a[0] != "https") e = "AP13Scheme must be http or https";
             if (e.empty()) c.cfg.scheme = a[0];
             return e;
         }},
        // Like SetEnv, with the value read from a file: values that hold line
        // feeds, such as a PEM client certificate in SSL_CLIENT_CERT.
        {"ap13setenvfile",
         [](ReadContext& c, const Args& a) {
             std::string e = wantArgs(a, 2, "AP13SetEnvFile", "a variable name and a file holding its value");
             if (!e.empty()) return e;
             // Binary mode and the copy by stream iterators keep the bytes as they are, a final
             // line feed included. The value is taken now, so a later change of the file shows
             // only when the configuration is read again.
             std::ifstream in(resolvePath(c.cfg.configDir, a[1]), std::ios::binary);
             if (!in.is_open()) return "AP13SetEnvFile: could not read " + a[1] + ": " + std::strerror(errno);
             std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             c.cfg.setEnv.emplace_back(a[0], value);
             return std::string();
         }},
    };
    return table;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which plain char could give for
    // bytes above 127.
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string trim(const std::string& s) {
    // Including the carriage return makes files with CRLF line ends read like those with LF, since
    // getline removes only the line feed.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Runs a directive from a module's command table. An empty result means success only when known is
// true; with known false no module has the name and the caller words the error.
std::string moduleDirective(ReadContext& c, const std::string& name, const std::string& rest, const Args& args,
                            const std::string& file, int line, bool& known) {
    module* owner = nullptr;
    const command_rec* cmd = findModuleCommand(name.c_str(), &owner);
    known = cmd != nullptr;
    if (!cmd) return "";
    const char* help = cmd->errmsg ? cmd->errmsg : "";
    const char* arg = nullptr;
    // Declared outside the switch because arg may point into it until the handler has been called.
    std::string flagText;
    switch (cmd->args_how) {
        case TAKE1:
            if (args.size() != 1) return std::string(cmd->name) + " takes one argument, " + help;
            arg = args[0].c_str();
            break;
        case NO_ARGS:
            if (!args.empty()) return std::string(cmd->name) + " takes no arguments, " + help;
            break;
        case RAW_ARGS:
            // The handler gets the text after the directive name with its quotes and backslashes
            // intact, not the split words.
            arg = rest.c_str();
            break;
        case FLAG:
            if (args.size() != 1 || (strcasecmp(args[0].c_str(), "on") != 0 && strcasecmp(args[0].c_str(), "off") != 0))
                return std::string(cmd->name) + " must be On or Off";
            // Any spelling such as "ON" or "off" reaches the handler as exactly "On" or "Off".
            flagText = strcasecmp(args[0].c_str(), "on") == 0 ? "On" : "Off";
            arg = flagText.c_str();
            break;
        default:
            return std::string(cmd->name) + ": this server does not offer the argument form of this directive";
    }
    // This lives on the stack and config_file_name points into the caller's string, so a handler
    // that needs either after it returns has to copy it.
    cmd_parms parms{};
    parms.info = cmd->cmd_data;
    parms.override = RSRC_CONF | OR_ALL | ACCESS_CONF;
    parms.pool = c.pconf;
    parms.temp_pool = c.ptemp;
    parms.server = c.s;
    parms.cmd = cmd;
    parms.config_file_name = file.c_str();
    parms.config_line = line;
    // The handler's second argument is the module's slot in lookup_defaults; its slot in
    // module_config can be reached through parms.server.
    void* mconfig = ap_get_module_config(c.s->lookup_defaults, owner);
    // A null result means success, and an entry without a function is accepted with no effect.
    const char* err = cmd->func ? cmd->func(&parms, mconfig, arg) : nullptr;
    return err ? err : "";
}

// The rewriters form a chain in module index order, each seeing the text left by the one before;
// null keeps the line. Host directives pass through it too.
std::string rewriteByModules(cmd_parms* parms, const std::string& line) {
    std::string current = line;
    for (int i = 0; i < moduleCount(); ++i) {
        module* m = moduleAt(i);
        if (!m->rewrite_command) continue;
        char* replaced =
            m->rewrite_command(parms, ap_get_module_config(parms->server->lookup_defaults, m), current.c_str());
        if (replaced) current = replaced;
    }
    return current;
}

server_rec* newServer(pool* pconf) {
    auto* s = static_cast<server_rec*>(ap_pcalloc(pconf, sizeof(server_rec)));
    // Both arrays start zeroed and are sized for maxModules, not for the modules present, because
    // modules are loaded after the record is made.
    s->module_config = ap_pcalloc(pconf, maxModules * static_cast<int>(sizeof(void*)));
    s->lookup_defaults = ap_pcalloc(pconf, maxModules * static_cast<int>(sizeof(void*)));
    s->ctx = ctxCreate(pconf);
    // Holds only while the file is being read; finishServer replaces it with the configured level.
    s->loglevel = APLOG_WARNING;
    return s;
}

// Copies the settings into the record that modules see. Strings are duplicated into pconf, so the
// record does not depend on the lifetime of cfg's strings. A new setting that modules need must be
// copied here as well.
void finishServer(server_rec* s, const HostConfig& cfg, pool* pconf) {
    char name[256] = "localhost";
    // Passing one byte less than the buffer keeps the last byte zero even if a long name is cut.
    // After a failure the buffer is written again, as its contents are not dependable.
    if (cfg.serverName.empty() && gethostname(name, sizeof name - 1) != 0) std::strcpy(name, "localhost");
    s->server_hostname = ap_pstrdup(pconf, cfg.serverName.empty() ? name : cfg.serverName.c_str());
    // The first listener in file order gives the port, whether it uses TLS or not.
    s->port = cfg.listens.empty() ? 80 : cfg.listens.front().port;
    s->error_fname = cfg.errorLog.empty() ? nullptr : ap_pstrdup(pconf, cfg.errorLog.c_str());
    s->loglevel = cfg.logLevel;
    s->timeout = cfg.timeout;
    s->keep_alive_timeout = cfg.keepAliveTimeout;
    s->keep_alive_max = cfg.maxKeepAliveRequests;
    s->keep_alive = cfg.keepAlive ? 1 : 0;
    s->limit_req_line = cfg.limitRequestLine;
    s->limit_req_fieldsize = cfg.limitRequestFieldsize;
    s->limit_req_fields = cfg.limitRequestFields;
    s->limit_req_body = cfg.limitRequestBody;
}

}  // namespace

// Resets cfg before anything else. When the file cannot be opened, *server is left alone; after a
// bad line it points to a record that finishServer has not filled, so callers must go by the
// return value. On success error is empty.
bool readConfiguration(const std::string& file, pool* pconf, pool* ptemp, HostConfig& cfg, server_rec** server,
                       std::string& error) {
    cfg = HostConfig{};
    cfg.configFile = file;
    size_t slash = file.rfind('/');
    // "httpd.conf" gives ".", "/httpd.conf" gives "/", and "/etc/ap13/httpd.conf" gives
    // "/etc/ap13".
    cfg.configDir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    std::ifstream in(file);
    if (!in) {
        error = "ap13d: could not open configuration file " + file + ": " + std::strerror(errno);
        return false;
    }
    server_rec* s = newServer(pconf);
    *server = s;
    ReadContext ctx{cfg, pconf, ptemp, s};
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        int startLine = ++lineNo;
        // A backslash at the end of a line continues the directive.
        while (!raw.empty() && trim(raw).size() && trim(raw).back() == '\\') {
            // Trimming first lets blanks after the backslash pass, and pop_back then removes the
            // backslash itself. "Listen \" followed by "8080" becomes "Listen  8080".
            raw = trim(raw);
            raw.pop_back();
            std::string more;
            // With the backslash on the last line of the file, what precedes it is still handled
            // as a directive.
            if (!std::getline(in, more)) break;
            ++lineNo;
            raw += " " + more;
        }
        std::string line = trim(raw);
        // Continuations are joined before this test, so a comment that ends in a backslash takes
        // the next line with it.
        if (line.empty() || line[0] == '#') continue;
        cmd_parms parms{};
        parms.pool = pconf;
        parms.temp_pool = ptemp;
        parms.server = s;
        parms.config_file_name = file.c_str();
        parms.config_line = startLine;
        // Trimmed again because a module may return text with blanks around it, or an empty line,
        // which drops the directive.
        line = trim(rewriteByModules(&parms, line));
        Args words;
        std::string message;
        if (line.empty()) continue;
        if (!splitWords(line, words)) {
            message = "unterminated quoted argument";
        } else {
            // There is a first word here, since the line is not empty and does not start with a
            // blank.
            std::string name = words.front();
            Args args(words.begin() + 1, words.end());
            size_t nameEnd = line.find_first_of(" \t");
            // Cut from the rewritten line, not rebuilt from the words, so that RAW_ARGS handlers
            // get the original quoting and spacing.
            std::string rest = nameEnd == std::string::npos ? "" : trim(line.substr(nameEnd));
            auto it = hostDirectives().find(lower(name));
            bool known = it != hostDirectives().end();
            if (known)
                message = it->second(ctx, args);
            else
                message = moduleDirective(ctx, name, rest, args, file, startLine, known);
            if (!known)
                message = "Invalid command '" + name +
                          "', perhaps misspelled or defined by a module not included in the server configuration";
        }
        if (!message.empty()) {
            error = "Syntax error on line " + std::to_string(startLine) + " of " + file + ":\n" + message;
            return false;
        }
    }
    // Waits for the whole file, so the certificate directives may come before or after SSLListen.
    error = makeTlsContext(cfg);
    if (!error.empty()) return false;
    finishServer(s, cfg, pconf);
    return true;
}

}  // namespace ap13
