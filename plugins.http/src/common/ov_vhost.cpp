/*
 * Parses a configured virtual host into a host name, a port and a compiled pattern, and keeps
 * virtual hosts in groups. vhostSetHostname splits off the port, treats a lone "*" as a host
 * without name or pattern, and compiles anything else. The port is stored before the host is
 * compiled, so a call that fails late may already have changed it. The group functions forward to
 * the shared named-group templates.
 */
#include "ov_vhost.h"

#include <cstdlib>
#include <new>

#include "lib_pattern.h"
#include "ov_config_util.h"
#include "ov_log.h"

VHost* vhostCreate() {
    VHost* vhost = new (std::nothrow) VHost;
    if (!vhost) OV_LOG_ERROR("ov_vhost: vhostCreate: Failed to create vhost");
    return vhost;
}

int vhostSetHostname(VHost* vhost, const char* text) {
    if (!vhost || !text) return 0;
    // Cleared up front because the lone wildcard is represented by both being unset, and that path
    // returns without touching them again.
    vhost->hostname.reset();
    vhost->pattern.reset();

    std::string host;
    std::string::size_type separator;
    try {
        std::string copy(text);
        if (!copy.empty() && copy[0] == '[') {
            std::string::size_type close = copy.find(']');
            if (close == std::string::npos) {
                OV_LOG_ERROR("ov_vhost: vhostSetHostname: invalid IPv6 format |%s|", text);
                return 0;
            }
            host = copy.substr(1, close - 1);
            // The search starts at the bracket so that colons inside the address are not taken for
            // the port's: "[::1]:9080" gives host "::1" and separator 5.
            separator = copy.find(':', close);
        } else {
            separator = copy.find(':');
            // Without a colon the separator is npos, and substr then takes the whole text.
            host = copy.substr(0, separator);
        }
        // A text without a port leaves the port as it was, which is 80 on a new vhost.
        if (separator != std::string::npos) {
            // Offsets found in the copy hold for text as well, since both have the same
            // characters.
            const char* port = text + separator + 1;
            // A port no connection can arrive on would never match.
            const long number = *port == '*' ? -1 : std::strtol(port, nullptr, 10);
            // The '*' test is repeated so that the -1 standing for any port passes, while a
            // written "host:-1" is refused. The range check also comes before the narrowing cast
            // below, so the value always fits.
            if (*port != '*' && (number < 0 || number > 65535)) {
                OV_LOG_ERROR("ov_vhost: vhostSetHostname: invalid port |%s|", text);
                return 0;
            }
            vhost->port = static_cast<int32_t>(number);
        }
        // Compared after the port is split off, so "*:9080" and "*:*" take this path too. A new
        // vhost keeps its initial score of 1 here.
        if (host == "*") {
            OV_LOG_TRACE(
                "ov_vhost: vhostSetHostname: Setting the hostname: |%s|; score: %d; exact "
                "match: %d",
                "*", vhost->score, vhost->exactMatch);
            return 1;
        }
        vhost->hostname = host;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    int score = 0;
    int exact = 0;
    vhost->pattern.reset(patternCreate(vhost->hostname->c_str(), &score, &exact));
    // The hostname stays set on this return; score and exact flag are written only when a pattern
    // exists.
    if (!vhost->pattern) return 0;
    vhost->score = score;
    vhost->exactMatch = exact;
    OV_LOG_TRACE(
        "ov_vhost: vhostSetHostname: Setting the hostname: |%s|; score: %d; exact match: "
        "%d",
        vhost->hostname->c_str(), vhost->score, vhost->exactMatch);
    return 1;
}

// Replaces whatever port the host text gave, without the range check made there; a later
// vhostSetHostname whose text has a port overrides it again.
int vhostSetPort(VHost* vhost, int32_t port) {
    if (!vhost) return 0;
    vhost->port = port;
    return 1;
}

const char* vhostGetHostname(const VHost* vhost) { return vhost ? configTextOrNull(vhost->hostname) : nullptr; }

int32_t vhostGetPort(const VHost* vhost) { return vhost ? vhost->port : 0; }

int32_t vhostGetScore(const VHost* vhost) { return vhost ? vhost->score : 0; }

int vhostSetScore(VHost* vhost, int32_t score) {
    if (!vhost) return 0;
    vhost->score = score;
    return 1;
}

int32_t vhostGetExactMatch(const VHost* vhost) { return vhost ? vhost->exactMatch : 0; }

const Pattern* vhostGetPattern(const VHost* vhost) { return vhost ? vhost->pattern.get() : nullptr; }

int vhostDestroy(VHost* vhost) {
    delete vhost;
    return 1;
}

VHostGroup* vhostGroupCreate() {
    return namedGroupCreate<VHostGroup>("ov_vhost_group: vhostGroupCreate: Failed to create vhost group");
}

bool vhostGroupSetName(VHostGroup* group, const char* name) { return namedGroupSetName(group, name); }

const char* vhostGroupGetName(const VHostGroup* group) { return namedGroupGetName(group); }

int vhostGroupAddVhost(VHostGroup* group, VHost* vhost) { return namedGroupAdd(group, vhost); }

VHost* vhostGroupGetFirstVhost(VHostGroup* group, ListElement** iter) { return namedGroupGetFirst(group, iter); }

VHost* vhostGroupGetNextVhost(VHostGroup* group, ListElement** iter) { return namedGroupGetNext(group, iter); }

int vhostGroupDestroy(VHostGroup* group) { return namedGroupDestroy(group); }

void vhostGroupDestroyData(void* group) { vhostGroupDestroy(static_cast<VHostGroup*>(group)); }
