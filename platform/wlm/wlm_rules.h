// The sample library's rules: which destinations serve which URI prefix.
//
//   # comment
//   URI-PREFIX HOST:PORT[/https] [HOST:PORT[/https] ...]   (1 to 10, in order)
//   URI-PREFIX decline
//
// The longest prefix that begins the request's URI wins; a URI that no
// prefix begins is declined.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct WlmRuleDestination {
    const char* host;  // interned: valid for the life of the process
    int32_t port;
    bool https;
};

struct WlmRule {
    std::string prefix;
    bool decline = false;
    std::vector<WlmRuleDestination> destinations;
    int line = 0;
};

class WlmRuleSet {
public:
    explicit WlmRuleSet(std::vector<WlmRule> rules);
    // The rule of the longest prefix beginning uri, or null.
    const WlmRule* match(std::string_view uri) const;
    size_t size() const { return rules_.size(); }

private:
    std::vector<WlmRule> rules_;  // longest prefix first
};

// Why a rules text was refused: the line (1 for the first) and the reason.
struct WlmRulesError {
    int line;
    std::string reason;
};

struct WlmRulesParse {
    std::optional<WlmRuleSet> rules;
    WlmRulesError error{0, ""};
};

constexpr size_t WLM_MAX_RULE_DESTINATIONS = 10;

WlmRulesParse parseWlmRules(std::istream& in);
