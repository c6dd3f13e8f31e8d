// Parsing and applying the status page's drain orders.
#include "ov_status_drain.h"

#include "ov_config.h"
#include "ov_list.h"
#include "ov_server.h"
#include "ov_server_drain.h"
#include "ov_server_group.h"

namespace {

// The result is 0 to 15, or -1 for a character that is not a hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// False for a broken escape or an encoded NUL.
bool percentDecoded(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        // A digit beyond the end of the text counts as -1, so a cut-off escape such as "%4" is
        // refused. "%2F" gives 2 * 16 + 15 = 47, a slash.
        const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        *out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step skips the percent sign.
        i += 2;
    }
    return true;
}

// A null name equals nothing, not even an empty text.
bool sameText(const char* a, const std::string& b) { return a && b == a; }

}  // namespace

// The order is complete only when this returns true, since the drain flag is set while the
// parameters are still being read. The reason is written without a null check, so `why` must point
// to a string.
bool statusParseDrainOrder(const char* query, DrainOrder* order, std::string* why) {
    const std::string all = query ? query : "";
    int orders = 0;
    std::string value;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('&', pos);
        if (end == std::string::npos) end = all.size();
        const std::string pair = all.substr(pos, end - pos);
        // After the last pair this lies past the end of the text, which ends the loop.
        pos = end + 1;
        if (pair.empty()) continue;
        if (pair.rfind("drain=", 0) == 0) {
            order->drain = true;
            value = pair.substr(6);
        } else if (pair.rfind("undrain=", 0) == 0) {
            order->drain = false;
            value = pair.substr(8);
        } else {
            *why = "unknown parameter '" + pair.substr(0, pair.find('=')) + "'";
            return false;
        }
        ++orders;
    }
    if (orders != 1) {
        *why = orders == 0 ? "no drain= or undrain= parameter" : "more than one drain= or undrain= parameter";
        return false;
    }
    std::string decoded;
    if (!percentDecoded(value, &decoded)) {
        *why = "a broken percent escape";
        return false;
    }
    // The split comes after decoding, so "web%2Fs1" works like "web/s1". Later slashes belong to
    // the server: "a/b/c" names group "a" and server "b/c".
    const size_t slash = decoded.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == decoded.size()) {
        *why = "the value is not GROUP/SERVER";
        return false;
    }
    order->group = decoded.substr(0, slash);
    order->server = decoded.substr(slash + 1);
    return true;
}

// Walks on after a match, because several servers may share the name. The shared flag starts true
// and one match without a slot clears it.
DrainResult statusApplyDrainOrder(Config* config, const DrainOrder& order) {
    DrainResult result;
    result.shared = true;
    ListElement* groups = nullptr;
    for (ServerGroup* group = configGetFirstServerGroup(config, &groups); group;
         group = configGetNextServerGroup(config, &groups)) {
        if (!sameText(serverGroupGetName(group), order.group)) continue;
        ListElement* iter = nullptr;
        for (Server* server = serverGroupGetFirstServer(group, &iter); server;
             server = serverGroupGetNextServer(group, &iter)) {
            if (!sameText(serverGetName(server), order.server)) continue;
            serverSetDraining(server, order.drain);
            ++result.servers;
            if (!server->shared) result.shared = false;
        }
    }
    // With no match the loop never cleared the flag, so it is cleared here.
    if (result.servers == 0) result.shared = false;
    return result;
}
