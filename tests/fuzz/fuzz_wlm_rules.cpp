// The sample workload-management library's rules reader on any text:
// prefixes, host:port lists with IPv6 literals and protocols, declines,
// comments; then a match of the text's first line against what was read.
#include <sstream>
#include <string>

#include "fuzz_target.h"
#include "wlm_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    const WlmRulesParse parsed = parseWlmRules(in);
    if (parsed.rules) parsed.rules->match(text.substr(0, text.find('\n')));
    return 0;
}
