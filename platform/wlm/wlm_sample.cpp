// A sample workload-management library: destinations by URI prefix, from a
// rules file named by WLM_SAMPLE_RULES or lying beside the configuration
// file as "wlm-rules.txt".
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "ov_wlm_library.h"
#include "wlm_rules.h"

// C linkage keeps the plain symbol names, by which a loader can look the functions up, and default
// visibility exports them even from a build that hides its symbols.
#define WLM_SAMPLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The rules of the last successful oplInit; a failed oplInit keeps them for
// the requests of the configuration still in use.
std::mutex rulesMutex;
// The set is const and shared: a request holding a pointer goes on reading its own set while
// oplInit puts another in place, and the last holder frees it.
std::shared_ptr<const WlmRuleSet> currentRules;

// The lock covers just the copy of the pointer. Matching then runs without it, so requests do not
// wait for one another's lookups.
std::shared_ptr<const WlmRuleSet> rules() {
    std::lock_guard<std::mutex> guard(rulesMutex);
    return currentRules;
}

void install(std::shared_ptr<const WlmRuleSet> next) {
    std::lock_guard<std::mutex> guard(rulesMutex);
    currentRules = std::move(next);
}

// The environment variable wins, and an empty one counts as unset. Otherwise "/etc/ov/plugin.xml"
// gives "/etc/ov/wlm-rules.txt". An empty result means that neither source names a file.
std::string rulesPath(const char* configFile) {
    if (const char* named = std::getenv("WLM_SAMPLE_RULES"); named && *named) return named;
    if (!configFile || !*configFile) return {};
    return (std::filesystem::path(configFile).parent_path() / "wlm-rules.txt").string();
}

// Sets the record's result to an error after saying why.
template <class... Args>
void fail(OplWlmInfo* info, const char* format, Args... args) {
    // The log function is optional, but the error result is set with or without it.
    if (info->log) info->log(OPL_LOG_ALWAYS, format, args...);
    info->result = OPL_RESULT_ERROR;
}

void fillDestinations(OplWlmInfo* info, const WlmRule& rule) {
    int32_t count = 0;
    for (const WlmRuleDestination& destination : rule.destinations) {
        // The record's array has a fixed size, so the loop stops at its end even if a rule has
        // more destinations.
        if (count == OPL_MAX_DESTINATIONS) break;
        OplDestination& entry = info->destinations[count++];
        // The record gets the pointer and not a copy. That works because the name is interned and
        // outlives the rule set it came from.
        entry.hostname = destination.host;
        entry.port = destination.port;
        entry.protocol = destination.https ? OPL_PROTOCOL_HTTPS : OPL_SCHEME_HTTP;
    }
    info->destinationCount = count;
}

}  // namespace

WLM_SAMPLE_EXPORT int oplHelloWorld(void) { return OPL_CONTRACT_VERSION; }

// The new rules are read and parsed in full before install runs, so each early return leaves the
// previous set in use.
WLM_SAMPLE_EXPORT void oplInit(OplWlmInfo* info) {
    if (!info) return;
    const std::string path = rulesPath(info->configFile);
    if (path.empty())
        return fail(info,
                    "wlm_sample: oplInit: no rules file: WLM_SAMPLE_RULES is not set and the configuration "
                    "file is not known");
    std::ifstream in(path);
    if (!in)
        return fail(info, "wlm_sample: oplInit: cannot open the rules file %s: %s", path.c_str(), std::strerror(errno));
    WlmRulesParse parsed = parseWlmRules(in);
    if (!parsed.rules)
        return fail(info, "wlm_sample: oplInit: %s:%d: %s", path.c_str(), parsed.error.line,
                    parsed.error.reason.c_str());
    // Taken before the set is moved out below, since the log line still needs the number.
    const size_t count = parsed.rules->size();
    install(std::make_shared<const WlmRuleSet>(std::move(*parsed.rules)));
    if (info->log) info->log(OPL_LOG_VERBOSE, "wlm_sample: oplInit: %zu rules from %s", count, path.c_str());
    info->result = OPL_RESULT_OK;
}

// Ends in one of three results: an error when no rules were ever installed, a decline when the URI
// is null, matches nothing or has a "decline" rule, and otherwise OK with the destinations filled
// in.
WLM_SAMPLE_EXPORT void oplGetServerList(OplWlmInfo* info) {
    if (!info) return;
    // This local pointer keeps the set alive to the end of the call, and with it the rule that
    // match returns a pointer into.
    const std::shared_ptr<const WlmRuleSet> current = rules();
    if (!current) return fail(info, "wlm_sample: oplGetServerList: no rules are loaded");
    const WlmRule* rule = info->uri ? current->match(info->uri) : nullptr;
    if (!rule || rule->decline) {
        info->destinationCount = 0;
        info->result = OPL_RESULT_DECLINE;
        return;
    }
    fillDestinations(info, *rule);
    if (info->log)
        info->log(OPL_LOG_VERBOSE, "wlm_sample: oplGetServerList: %s: %d destinations by the rule of line %d",
                  info->uri, info->destinationCount, rule->line);
    info->result = OPL_RESULT_OK;
}
