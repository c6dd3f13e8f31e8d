/*
 * Parses a rules text line by line into a set that answers which rule serves a URI. A line is cut
 * into tokens, the tokens become a rule, and a destination token becomes host, port and protocol.
 * The first bad line ends the parse with its number and a reason, so a caller gets the complete
 * set or none of it. The finished set is sorted once in its constructor and is only read
 * afterwards.
 */
#include "wlm_rules.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>

#include "wlm_host_names.h"

namespace {

std::vector<std::string> tokensOf(std::string line) {
    // Without a '#', find returns npos and the whole line stays. The cut ignores token borders:
    // "/a#b web:80" leaves just "/a".
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string word; words >> word;) tokens.push_back(word);
    return tokens;
}

// The sizes are compared first because a string_view need not end in a zero byte; the count then
// keeps strncasecmp inside both texts.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<int32_t> portOf(std::string_view text) {
    int32_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text has to be the number: for "80x" the parse stops at 'x', short of the end, and
    // is refused. A number too large for int32_t comes back as an error code.
    if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
    return port;
}

// "HOST:PORT", "[v6]:PORT", either with "/https" or "/http" after it.
std::optional<WlmRuleDestination> destinationOf(std::string_view token) {
    bool https = false;
    if (const size_t slash = token.find('/'); slash != std::string_view::npos) {
        const std::string_view protocol = token.substr(slash + 1);
        if (equalsNoCase(protocol, "https"))
            https = true;
        else if (!equalsNoCase(protocol, "http"))
            return std::nullopt;
        token = token.substr(0, slash);
    }
    std::string_view host;
    std::string_view port;
    if (token.starts_with('[')) {
        // For "[::1]:8080" close is 4, so the host is the 3 characters from index 1, "::1", and
        // the port starts at index 6.
        const size_t close = token.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = token.substr(1, close - 1);
        port = token.substr(close + 2);
    } else {
        const size_t colon = token.find(':');
        // A second colon is refused, since an IPv6 address without brackets leaves unclear where
        // the port begins.
        if (colon == std::string_view::npos || token.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;
        host = token.substr(0, colon);
        port = token.substr(colon + 1);
    }
    const std::optional<int32_t> number = portOf(port);
    if (host.empty() || !number) return std::nullopt;
    // host is a view into the caller's token, which is gone after the line is parsed; the interned
    // copy is what the rule may keep.
    return WlmRuleDestination{wlmInternHostName(host), *number, https};
}

// The rule of one line with at least one token, or why it is refused.
std::optional<WlmRule> ruleOf(const std::vector<std::string>& tokens, std::string& reason) {
    WlmRule rule;
    rule.prefix = tokens[0];
    if (!rule.prefix.starts_with('/')) {
        reason = "the URI prefix '" + rule.prefix + "' does not begin with '/'";
        return std::nullopt;
    }
    if (tokens.size() == 1) {
        reason = "the prefix '" + rule.prefix + "' has neither destinations nor \"decline\"";
        return std::nullopt;
    }
    if (equalsNoCase(tokens[1], "decline")) {
        if (tokens.size() > 2) {
            reason = "\"decline\" takes no destinations";
            return std::nullopt;
        }
        rule.decline = true;
        return rule;
    }
    // The first token is the prefix, so 11 tokens are the longest line accepted.
    if (tokens.size() - 1 > WLM_MAX_RULE_DESTINATIONS) {
        reason = "more than " + std::to_string(WLM_MAX_RULE_DESTINATIONS) + " destinations";
        return std::nullopt;
    }
    for (size_t i = 1; i < tokens.size(); ++i) {
        std::optional<WlmRuleDestination> destination = destinationOf(tokens[i]);
        if (!destination) {
            reason = "'" + tokens[i] + "' is not HOST:PORT[/https] with a port from 1 to 65535";
            return std::nullopt;
        }
        rule.destinations.push_back(*destination);
    }
    return rule;
}

WlmRulesParse refused(int line, std::string reason) { return WlmRulesParse{std::nullopt, {line, std::move(reason)}}; }

}  // namespace

// With the longest prefix first, match can stop at its first hit: "/shop/cart" is tried before
// "/shop". Two different prefixes of equal length cannot both begin one URI, so their order does
// not affect the result.
WlmRuleSet::WlmRuleSet(std::vector<WlmRule> rules) : rules_(std::move(rules)) {
    std::stable_sort(rules_.begin(), rules_.end(),
                     [](const WlmRule& a, const WlmRule& b) { return a.prefix.size() > b.prefix.size(); });
}

const WlmRule* WlmRuleSet::match(std::string_view uri) const {
    for (const WlmRule& rule : rules_)
        if (uri.starts_with(rule.prefix)) return &rule;
    return nullptr;
}

WlmRulesParse parseWlmRules(std::istream& in) {
    std::vector<WlmRule> rules;
    std::map<std::string, int> firstLineOf;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::vector<std::string> tokens = tokensOf(line);
        // Blank and comment lines are skipped after being counted, so the numbers in messages
        // agree with the file.
        if (tokens.empty()) continue;
        std::string reason;
        std::optional<WlmRule> rule = ruleOf(tokens, reason);
        if (!rule) return refused(number, reason);
        const auto [first, added] = firstLineOf.emplace(rule->prefix, number);
        if (!added)
            return refused(number, "the prefix '" + rule->prefix + "' was given on line " +
                                       std::to_string(first->second) + " already");
        rule->line = number;
        rules.push_back(std::move(*rule));
    }
    // The end of the file sets eof and fail but not bad, so this catches real read errors, which
    // concern the line after the last one counted.
    if (in.bad()) return refused(number + 1, "the file could not be read");
    return WlmRulesParse{WlmRuleSet(std::move(rules)), {0, ""}};
}
