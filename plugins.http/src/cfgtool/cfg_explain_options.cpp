/*
 * Reads the command line of explain in one pass: an option that needs a value takes the next
 * argument, and whatever does not start with two dashes is collected as positional. Checks that
 * depend on the whole line, such as the HTTPS default port and the presence of a host, wait until
 * the loop has ended, so options may come in any order. Parsing stops at the first error, when
 * options may already be partly filled.
 */
#include "cfg_explain_options.h"

#include <cstdlib>

namespace {

// The length limit keeps atoi far from overflow; 00080 gives 80, while 99999 passes the digit test
// and fails the range test.
bool parsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::atoi(text.c_str());
    return port >= 1 && port <= 65535;
}

// HOST, HOST:PORT, [V6] or [V6]:PORT.
bool parseHost(const std::string& text, ExplainOptions& options) {
    if (text.empty()) return false;
    size_t colon = std::string::npos;
    // Inside brackets colons belong to the address, so only one right after ']' starts a port:
    // [::1]:8080 gives host [::1], brackets kept, and port 8080.
    if (text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            colon = close + 1;
        }
    } else {
        colon = text.rfind(':');
    }
    options.host = text.substr(0, colon);
    if (options.host.empty()) return false;
    if (colon == std::string::npos) return true;
    return parsePort(text.substr(colon + 1), options.port);
}

}  // namespace

bool parseExplainOptions(const std::vector<std::string>& args, ExplainOptions& options, std::string& problem) {
    std::vector<std::string> positional;
    bool hostGiven = false;
    bool portGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Advances i past the value, so the loop does not see it again; a value that starts with
        // dashes is taken as it is.
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                problem = arg + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        std::string text;
        if (arg == "--host") {
            if (!value(text)) return false;
            if (!parseHost(text, options)) {
                problem = "--host wants HOST[:PORT], got '" + text + "'";
                return false;
            }
            hostGiven = true;
            // parseHost has refused empty text, so text[0] exists. An explicit port, even 80, must
            // survive --https below.
            portGiven = text.find("]:") != std::string::npos || (text[0] != '[' && text.find(':') != std::string::npos);
        } else if (arg == "--method") {
            if (!value(options.method)) return false;
        } else if (arg == "--cookie") {
            if (!value(text)) return false;
            if (text.find('=') == std::string::npos || text[0] == '=') {
                problem = "--cookie wants NAME=VALUE, got '" + text + "'";
                return false;
            }
            options.cookies.push_back(text);
        } else if (arg == "--header") {
            if (!value(text)) return false;
            const size_t colon = text.find(':');
            if (colon == std::string::npos || colon == 0) {
                problem = "--header wants 'NAME: VALUE', got '" + text + "'";
                return false;
            }
            std::string headerValue = text.substr(colon + 1);
            // For a value of blanks alone find_first_not_of gives npos, and erase then empties it.
            headerValue.erase(0, headerValue.find_first_not_of(" \t"));
            options.headers.emplace_back(text.substr(0, colon), headerValue);
        } else if (arg == "--down") {
            if (!value(text)) return false;
            options.downServers.push_back(text);
        } else if (arg == "--partition-table") {
            if (!value(options.partitionTable)) return false;
            // Tells an empty table from no table at all.
            options.partitionTableGiven = true;
        } else if (arg == "--https") {
            options.https = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            problem = "unknown option " + arg;
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    if (options.https && !portGiven) options.port = 443;
    if (positional.size() != 2) {
        problem = "explain takes a configuration file and a URI";
        return false;
    }
    if (!hostGiven) {
        problem = "explain needs --host HOST[:PORT]";
        return false;
    }
    options.configFile = positional[0];
    options.uri = positional[1];
    if (options.uri.empty() || options.uri[0] != '/') {
        problem = "the URI must start with '/', got '" + options.uri + "'";
        return false;
    }
    return true;
}
