/*
 * Parses the rule text given for a URL path, caches the result by path and builds cache ids from
 * the requests that follow. The parsing functions go from rules to sections to single elements and
 * throw on bad syntax; rulesCreate turns that into null, so a text is accepted whole or not at
 * all. To make an id, the rules are tried in order against the request's method, scheme, path,
 * query, cookies and headers. Rule sets are shared between threads through the cache and counted,
 * so one that was obtained must be released after its last use. esiRulesInit has to run first;
 * until then the id functions return null.
 */
#include "esiRule.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "esiCache.h"
#include "esiRequest.h"
#include "esiUtil.h"

namespace {

// Written in the rule text as URL, as () and as (...) with elements inside.
enum RuleKind : int32_t { RULE_FULL_URL = 0, RULE_PATH = 1, RULE_GENERIC = 2 };
// The values double as section numbers: parseElementList casts its section counter to this type.
// Order and count must stay in step with the sections and with sectionCount.
enum ElementKind : int32_t { ELE_QUERY = 0, ELE_COOKIE = 1, ELE_HEADER = 2 };
constexpr int sectionCount = 3;

struct RuleElement {
    ElementKind kind = ELE_QUERY;
    std::string name;
    bool optional = false;
    bool nameOnly = false;
    bool equality = true;
    // Unset means that any value will do. An empty list is different: ={} matches no value and
    // !={} matches every value that is present.
    std::optional<std::vector<std::string>> values;
};

// The elements are filled only for a generic rule; the other two kinds need nothing but the kind.
struct Rule {
    RuleKind kind = RULE_PATH;
    std::vector<RuleElement> elements;
};

// Carries no details, because each place that throws it has already logged the text at fault.
class RuleSyntaxError {};

// The cast matters: a negative char passed to isalnum is undefined behaviour. A star is accepted
// anywhere in a name, but only a query element named exactly * is treated specially, in
// elementValue.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '*'; }
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Throws instead of returning npos, so callers can do arithmetic on the result without a check.
size_t findClosing(std::string_view text, size_t from, char closing) {
    const size_t at = text.find(closing, from);
    if (at == std::string_view::npos) {
        ESI_ERR("ESI: findClosing: no closing '%c' at '%s'", closing, std::string(text.substr(from)).c_str());
        throw RuleSyntaxError();
    }
    return at;
}

// The text must run from the opening brace to the first closing one with nothing after it. White
// space of any length separates the values: {a b  c} gives a, b and c, and {} gives an empty list.
std::vector<std::string> parseValues(std::string_view text) {
    if (text.empty() || text.front() != '{') {
        ESI_ERR("ESI: parseRuleEleValues: expecting '{' at '%s'", std::string(text).c_str());
        throw RuleSyntaxError();
    }
    const size_t close = findClosing(text, 1, '}');
    if (close + 1 != text.size()) {
        ESI_ERR("ESI: parseRuleEleValues: invalid rule termination at '%s'",
                std::string(text.substr(close + 1)).c_str());
        throw RuleSyntaxError();
    }
    std::vector<std::string> values;
    std::string_view inside = text.substr(1, close - 1);
    while (!inside.empty()) {
        while (!inside.empty() && isBlank(inside.front())) inside.remove_prefix(1);
        size_t end = 0;
        while (end < inside.size() && !isBlank(inside[end])) ++end;
        if (end) values.emplace_back(inside.substr(0, end));
        inside.remove_prefix(end);
    }
    return values;
}

// Peels the element from the outside in: brackets, then the name, then the operator and its
// values. For example, [<id>!={1 2}] becomes optional, name only, name id, equality false, values
// 1 and 2.
RuleElement parseElement(ElementKind kind, std::string_view text) {
    ESI_DEBUG("ESI: ruleEleCreate: type=%d, string='%s'", kind, std::string(text).c_str());
    RuleElement element;
    element.kind = kind;
    if (!text.empty() && text.front() == '[') {
        element.optional = true;
        const size_t close = findClosing(text, 1, ']');
        text = text.substr(1, close - 1);
    }
    if (!text.empty() && text.front() == '<') {
        element.nameOnly = true;
        const size_t close = findClosing(text, 1, '>');
        // A name in angle brackets is taken as it stands, without the isNameChar test that ends a
        // plain name.
        element.name = text.substr(1, close - 1);
        text.remove_prefix(close + 1);
    } else {
        size_t end = 0;
        while (end < text.size() && isNameChar(text[end])) ++end;
        element.name = text.substr(0, end);
        text.remove_prefix(end);
    }
    // Also catches <> and an element that starts with an operator or another character that no
    // name may hold.
    if (element.name.empty()) {
        ESI_ERR("ESI: parseRuleEleList: invalid operator at '%s'", std::string(text).c_str());
        throw RuleSyntaxError();
    }
    // A name alone leaves the values unset, so the element only asks for the parameter, cookie or
    // header to be present.
    if (text.empty()) return element;
    if (text.front() == '=') {
        text.remove_prefix(1);
    } else if (text.substr(0, 2) == "!=") {
        element.equality = false;
        text.remove_prefix(2);
    } else {
        ESI_ERR("ESI: parseRuleEleList: invalid operator at '%s'", std::string(text).c_str());
        throw RuleSyntaxError();
    }
    element.values = parseValues(text);
    return element;
}

// The end of the element that starts at `at`: one in brackets or with a
// value list runs to its closing character followed by white space (or the
// end), any other to the next white space.
size_t elementEnd(std::string_view section, size_t at) {
    // In "a={1 2} b" the first word is "a={1". Its brace makes the element run on to the closing
    // brace at index 6, which a blank follows, so the result is 7 and the blank inside the list
    // does not split it.
    size_t blank = at;
    while (blank < section.size() && !isBlank(section[blank])) ++blank;
    const std::string_view word = section.substr(at, blank - at);
    char closing = 0;
    if (section[at] == '[')
        closing = ']';
    else if (word.find('{') != std::string_view::npos)
        closing = '}';
    if (!closing) return blank;
    // A closing character in the middle of a word is passed over; only one before white space or
    // the end counts.
    for (size_t i = at; i < section.size(); ++i)
        if (section[i] == closing && (i + 1 == section.size() || isBlank(section[i + 1]))) return i + 1;
    return section.size();  // the element's own parse reports the missing close
}

// Commas separate the sections and white space the elements within one: "a b,c,d" gives query
// parameters a and b, cookie c and header d. An empty section adds nothing but still counts, so
// ",,d" is header d alone. The split comes before the elements are looked at, so a comma ends the
// section wherever it stands.
std::vector<RuleElement> parseElementList(std::string_view text) {
    std::vector<RuleElement> elements;
    int section = 0;
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        // Only query parameters, cookies and headers exist: a fourth section
        // would be elements of no kind, so the text is refused.
        if (section >= sectionCount) {
            ESI_ERR("ESI: ruleEleListCreate: too many sections at '%s'", std::string(text).c_str());
            throw RuleSyntaxError();
        }
        size_t at = 0;
        while (true) {
            while (at < part.size() && isBlank(part[at])) ++at;
            if (at >= part.size()) break;
            const size_t end = elementEnd(part, at);
            ESI_DEBUG("ESI: ruleEleListCreate: About to create '%s'", std::string(part.substr(at, end - at)).c_str());
            elements.push_back(parseElement(static_cast<ElementKind>(section), part.substr(at, end - at)));
            at = end;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
        ++section;
    }
    return elements;
}

// Rules follow each other with nothing between them: "(a)()URL" gives three, while a blank between
// two is refused. The first closing parenthesis ends a rule, so no element may contain one. Empty
// text is no error and gives an empty list, from which no id can be made.
std::vector<Rule> parseRules(std::string_view text) {
    std::vector<Rule> rules;
    while (!text.empty()) {
        Rule rule;
        if (text.front() == '(') {
            const size_t close = text.find(')');
            if (close == std::string_view::npos) {
                ESI_ERR("ESI: ruleListCreate: invalid start of rule at '%s'", std::string(text).c_str());
                throw RuleSyntaxError();
            }
            const std::string_view inside = text.substr(1, close - 1);
            if (inside.empty()) {
                ESI_DEBUG("ESI: ruleListCreate: adding PATH rule");
                rule.kind = RULE_PATH;
            } else {
                ESI_DEBUG("ESI: ruleListCreate: adding generic rule");
                rule.kind = RULE_GENERIC;
                rule.elements = parseElementList(inside);
            }
            text.remove_prefix(close + 1);
        } else if (text.substr(0, 3) == "URL") {
            ESI_DEBUG("ESI: ruleListCreate: adding URL rule");
            rule.kind = RULE_FULL_URL;
            text.remove_prefix(3);
        } else {
            ESI_ERR("ESI: ruleListCreate: invalid start of rule at '%s'", std::string(text).c_str());
            throw RuleSyntaxError();
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

}  // namespace

// The rules learned for one URL path.  Read-only once created; its count is
// changed only under the rules cache's lock.
struct esiRules {
    // Starts at 0 because the creator holds no counted reference; rulesIncr and rulesDecr do the
    // counting for the cache.
    int32_t refCount = 0;
    // Serves as the cache key. rulesKey hands out a pointer into this string, so it must not
    // change while the rules are cached.
    std::string path;
    std::vector<Rule> rules;
    esiCacheEle* cacheEle = nullptr;
};

namespace {

// Created once, at the first initialisation; request threads read it.
std::atomic<esiCache*> rulesCache{nullptr};
// Serialises esiRulesInit, so that two threads starting together cannot both create a cache.
std::mutex rulesInitMutex;

// Null stands for null arguments, bad syntax and lack of memory alike. If parsing throws, the
// unique_ptr frees the half-built object; otherwise ownership passes to the caller.
esiRules* rulesCreate(const char* path, const char* text) {
    if (!path || !text) return nullptr;
    ESI_DEBUG("ESI: rulesCreate: parsing '%s'", text);
    try {
        auto rules = std::make_unique<esiRules>();
        rules->path = path;
        rules->rules = parseRules(text);
        return rules.release();
    } catch (const RuleSyntaxError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void rulesDestroy(esiRules* rules) {
    ESI_DEBUG("ESI: rulesDestroy: %s", rules->path.c_str());
    delete rules;
}

const char* rulesKey(void* object) { return static_cast<esiRules*>(object)->path.c_str(); }
void rulesIncr(void* object) {
    auto* rules = static_cast<esiRules*>(object);
    ++rules->refCount;
    ESI_DEBUG("ESI: rulesIncr: for %s; refcnt: %d", rules->path.c_str(), rules->refCount);
}
// Frees the rules when the last reference goes, so the object must not be used after the call. The
// log line reads the path and therefore has to come before that.
void rulesDecr(void* object) {
    auto* rules = static_cast<esiRules*>(object);
    --rules->refCount;
    ESI_DEBUG("ESI: rulesDecr: for %s; refcnt: %d", rules->path.c_str(), rules->refCount);
    if (rules->refCount < 1) rulesDestroy(rules);
}
void rulesSetBackRef(void* object, esiCacheEle* element) { static_cast<esiRules*>(object)->cacheEle = element; }
esiCacheEle* rulesGetBackRef(void* object) { return static_cast<esiRules*>(object)->cacheEle; }

// "a" sep "b", or the non-empty side alone.
std::string join(const std::string& a, char separator, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + separator + b;
}

// Null when the request lacks the item. The query name * stands for the whole query string; a
// cookie or header called * is looked up as an ordinary name.
const char* elementValue(const RuleElement& element, esiRequest* request) {
    const char* value = nullptr;
    switch (element.kind) {
        case ELE_QUERY:
            value = element.name == "*" ? esiRequestGetQueryString(request)
                                        : esiRequestGetQueryValue(request, element.name.c_str());
            ESI_DEBUG("ESI: ruleEleGetCacheId: query: name='%s', value='%s'", element.name.c_str(), esiStrVal(value));
            break;
        case ELE_COOKIE:
            value = esiRequestGetCookie(request, element.name.c_str());
            ESI_DEBUG("ESI: ruleEleGetCacheId: cookie: name='%s', value='%s'", element.name.c_str(), esiStrVal(value));
            break;
        case ELE_HEADER:
            value = esiRequestGetHeader(request, element.name.c_str());
            ESI_DEBUG("ESI: ruleEleGetCacheId: header: name='%s', value='%s'", element.name.c_str(), esiStrVal(value));
            break;
    }
    return value;
}

// The value must not be null; elementId has ruled that out. For the value 2, ={1 2} matches and
// !={1 2} does not; for the value 3 it is the other way round.
bool valueMatches(const RuleElement& element, const char* value) {
    if (!element.values) return true;
    bool listed = false;
    for (const std::string& candidate : *element.values) listed = listed || candidate == value;
    return element.equality == listed;
}

// The element's part of the id; nullopt when it yields nothing.
std::optional<std::string> elementId(const RuleElement& element, esiRequest* request) {
    const char* value = elementValue(element, request);
    if (!value) {
        if (element.optional) {
            ESI_DEBUG("ESI: ruleEleGetCacheId: null value, but optional");
            // An empty string is not the same as nullopt: join skips it and the rule goes on,
            // whereas nullopt makes the whole rule fail.
            return std::string();
        }
        ESI_DEBUG("ESI: ruleEleGetCacheId: null value ... no match");
        return std::nullopt;
    }
    if (!valueMatches(element, value)) {
        // Treated just like a missing value, so for [a={1}] a request with a=2 gets the same id as
        // one without a.
        if (element.optional) {
            ESI_DEBUG("ESI: ruleEleGetCacheId: value mismatch, but optional");
            return std::string();
        }
        ESI_DEBUG("ESI: ruleEleGetCacheId: value mismatch");
        return std::nullopt;
    }
    // Leaves the value out, so requests that differ only in this value share an id: <id> gives
    // "id" for both id=5 and id=6, where a plain id gives "id=5" and "id=6".
    if (element.nameOnly) {
        ESI_DEBUG("ESI: ruleEleGetCacheId: return name only");
        return element.name;
    }
    ESI_DEBUG("ESI: ruleEleGetCacheId: return name and value");
    return element.name + "=" + value;
}

// Joins method, scheme, path and elements, leaving out empty parts together with their separator.
// With GET, http, path /p and the rule (a b), a request with a=1 and b=2 gets
// "GET_http_/p_a=1:b=2".
std::optional<std::string> ruleId(const Rule& rule, esiRequest* request) {
    const std::string prefix =
        join(esiStrVal(esiRequestGetMethod(request)), '_', esiStrVal(esiRequestGetScheme(request)));
    const char* path = esiRequestGetUrlPath(request);
    switch (rule.kind) {
        case RULE_FULL_URL: {
            const char* full = esiRequestGetFullUrl(request);
            if (!full) return std::nullopt;
            return join(prefix, '_', full);
        }
        case RULE_PATH:
            if (!path) return std::nullopt;
            return join(prefix, '_', path);
        case RULE_GENERIC: {
            std::string elements;
            for (const RuleElement& element : rule.elements) {
                std::optional<std::string> part = elementId(element, request);
                // One required element that yields nothing rejects the rule, whatever the others
                // gave.
                if (!part) return std::nullopt;
                elements = join(elements, ':', *part);
            }
            return join(prefix, '_', join(path ? path : "", '_', elements));
        }
    }
    return std::nullopt;
}

// The first rule that gives an id wins, so the order in the rule text matters. The result is a
// separate copy that the caller owns, or null.
char* rulesGetCacheId(const esiRules& rules, esiRequest* request) {
    ESI_DEBUG("ESI: rulesGetCacheId: searching for a matching rule");
    int number = 0;
    for (const Rule& rule : rules.rules) {
        ++number;
        std::optional<std::string> id = ruleId(rule, request);
        if (id) {
            ESI_DEBUG("ESI: rulesGetCacheId: matched rule number %d; cache id = '%s'", number, id->c_str());
            return esiStrDup(id->c_str());
        }
        // Only a generic rule that fails hands over to the next one; a URL or path rule ends the
        // search either way.
        if (rule.kind != RULE_GENERIC) break;
    }
    ESI_DEBUG("ESI: rulesGetCacheId: no matching rule found");
    return nullptr;
}

}  // namespace

int esiRulesInit() {
    std::lock_guard<std::mutex> guard(rulesInitMutex);
    // A repeated call invalidates the existing cache instead of replacing it, because request
    // threads may be using the pointer.
    if (esiCache* existing = rulesCache.load()) {
        esiCacheInvalidate(existing);
        return 0;
    }
    esiCache* created = esiCacheCreate("rulesCache", rulesKey, nullptr, nullptr, nullptr, rulesIncr, rulesDecr,
                                       rulesGetBackRef, rulesSetBackRef, 0);
    if (!created) {
        ESI_ERR("ESI: esiRulesInit: unable to create rules cache");
        return -1;
    }
    // Published only once creation has succeeded, so readers see either null or a complete cache.
    rulesCache.store(created);
    return 0;
}

char* esiRulesGetCacheId(esiRequest* request) {
    const char* path = esiRequestGetUrlPath(request);
    if (!path || !rulesCache) return nullptr;
    ESI_DEBUG("ESI: esiRulesGetCacheId: getting cache id for '%s'", path);
    auto* rules = static_cast<esiRules*>(esiCacheObtainObj(rulesCache, path));
    if (!rules) {
        ESI_DETAIL("ESI: esiRulesGetCacheId: cache miss; no rule for '%s'", path);
        return nullptr;
    }
    char* id = nullptr;
    // Lack of memory is caught here so that the release below is still reached; otherwise the
    // reference would never be given back.
    try {
        id = rulesGetCacheId(*rules, request);
    } catch (const std::bad_alloc&) {
        id = nullptr;
    }
    // Released only after the id is built, since another thread may replace the rules meanwhile
    // and this reference keeps them alive. The id is a copy and outlives them.
    esiCacheReleaseObj(rulesCache, rules);
    ESI_DETAIL("ESI: esiRulesGetCacheId: cache id is '%s'", esiStrVal(id));
    return id;
}

char* esiRulesAddAndGetCacheId(esiRequest* request, const char* ruleText) {
    const char* path = esiRequestGetUrlPath(request);
    if (!path || !rulesCache) return nullptr;
    ESI_DETAIL("ESI: esiRulesAddAndGetCacheId: URL = '%s', rules = '%s'", path, esiStrVal(ruleText));
    esiRules* rules = rulesCreate(path, ruleText);
    // Text that cannot be parsed ends here, before the store, so rules already cached for the path
    // stay as they are.
    if (!rules) return nullptr;
    char* id = nullptr;
    // The id is worked out before the store, while no other thread can reach the rules.
    try {
        id = rulesGetCacheId(*rules, request);
    } catch (const std::bad_alloc&) {
        id = nullptr;
    }
    // Stored even without an id: the next request of the path may satisfy
    // it.  The cache takes the only reference, so once stored the rules may
    // be replaced and freed by another thread at any time: not touched again.
    if (esiCacheStoreObj(rulesCache, rules) != 0) rulesDestroy(rules);
    ESI_DETAIL("ESI: esiRulesAddAndGetCacheId: cache id is '%s'", esiStrVal(id));
    return id;
}

bool esiRulesKnownForPath(const char* path) {
    esiCache* cache = rulesCache.load();
    if (!path || !cache) return false;
    // Obtained only to see whether it exists, but the reference must still be given back. The
    // answer holds for this moment only, as another thread may store or invalidate rules right
    // after.
    void* rules = esiCacheObtainObj(cache, path);
    if (!rules) return false;
    esiCacheReleaseObj(cache, rules);
    return true;
}

// Leaves rulesCache pointing to the same cache, so threads that have loaded the pointer can go on
// using it.
void esiRulesCacheInvalidate() { esiCacheInvalidate(rulesCache); }
uint64_t esiRulesCacheGetNumMisses() { return esiCacheGetNumMisses(rulesCache); }
void esiRulesCacheResetCounters() { esiCacheResetCounters(rulesCache); }
