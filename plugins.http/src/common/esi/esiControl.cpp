/*
 * Turns the text of a Surrogate-Control header into a record that the accessors then serve.
 * esiControlCreate fills in default times, then parseHeader walks the text: readDirective cuts one
 * directive off the front of the shared view, and applyDirective writes it into the record unless
 * it names another device. Whether to cache is settled after the last directive, so no-store and
 * cacheid may come in either order. A false from either step ends the walk, and the half-filled
 * record is destroyed.
 */
#include "esiControl.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "esiCache.h"
#include "esiUtil.h"

// Both times are absolute seconds. rules without a value means no cacheid applied, which differs
// from a cacheid with an empty value.
struct esiControl {
    int64_t createTime = 0;
    int64_t expireTime = 0;
    std::optional<std::string> rules;
    esiList* dependencies = nullptr;
    bool parse = false;
    bool cacheable = false;
};

namespace {

// In seconds, 24 * 60 * 60; used when no max-age applies.
constexpr int64_t defaultLifetime = 86400;

// max-age=60;edge gives name "max-age", value "60" and device "edge". A missing value or device is
// kept apart from an empty one: without a device the directive is for everyone.
struct Directive {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> device;
};

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Characters of an HTTP token, so that device names such as "OV-ESI" are
// compared whole.
bool isTokenChar(char c) {
    // strchr also finds the terminating NUL, so without the test of c a zero byte would count as a
    // token character.
    return std::isalnum(static_cast<unsigned char>(c)) || (c && std::strchr("!#$%&'*+-.^_`|~", c));
}

void skipBlanks(std::string_view& text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
}

// Reads one directive from the front of text.  False on a quoted value
// without its closing quote.
bool readDirective(std::string_view& text, Directive& directive) {
    skipBlanks(text);
    size_t end = 0;
    while (end < text.size() && !std::strchr("=,;", text[end]) && !isBlank(text[end])) ++end;
    directive.name = text.substr(0, end);
    text.remove_prefix(end);
    skipBlanks(text);
    if (!text.empty() && text.front() == '=') {
        text.remove_prefix(1);
        skipBlanks(text);
        if (!text.empty() && text.front() == '"') {
            // A quote after a backslash does not close the value, and the backslash stays in it.
            // For "ab" close stops at 3: the value is the 2 characters from index 1, and 4
            // characters are consumed.
            size_t close = 1;
            while (close < text.size() && !(text[close] == '"' && text[close - 1] != '\\')) ++close;
            if (close >= text.size()) {
                ESI_ERR("ESI: esiControlCreate: no closing \" in Surrogate-Control header value");
                return false;
            }
            directive.value = std::string(text.substr(1, close - 1));
            text.remove_prefix(close + 1);
        } else {
            size_t valueEnd = 0;
            while (valueEnd < text.size() && !std::strchr(",;", text[valueEnd]) && !isBlank(text[valueEnd])) ++valueEnd;
            // With nothing after the equals sign the value stays missing, so max-age= is refused,
            // whereas max-age="" has a value and reads as 0.
            if (valueEnd > 0) directive.value = std::string(text.substr(0, valueEnd));
            text.remove_prefix(valueEnd);
        }
    }
    skipBlanks(text);
    if (!text.empty() && text.front() == ';') {
        text.remove_prefix(1);
        skipBlanks(text);
        size_t tokenEnd = 0;
        while (tokenEnd < text.size() && isTokenChar(text[tokenEnd])) ++tokenEnd;
        directive.device = std::string(text.substr(0, tokenEnd));
        text.remove_prefix(tokenEnd);
    }
    skipBlanks(text);
    // The comma is optional, since names and unquoted values also end at a blank.
    if (!text.empty() && text.front() == ',') text.remove_prefix(1);
    return true;
}

// Leading decimal digits, saturating rather than overflowing.
int64_t leadingNumber(const std::string& text) {
    int64_t value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        // Tests before multiplying whether the next digit still fits. At 214748364 a 7 gives
        // 2147483647; for an 8 the bound is 214748363, so the maximum is returned.
        if (value > (std::numeric_limits<int32_t>::max() - (c - '0')) / 10) return std::numeric_limits<int32_t>::max();
        value = value * 10 + (c - '0');
    }
    return value;
}

bool requireValue(const Directive& directive) {
    if (directive.value) return true;
    ESI_ERR("ESI: esiControlCreate: no value for '%s'", directive.name.c_str());
    return false;
}

// False when the header must be refused.
bool applyDirective(esiControl& control, const Directive& directive, bool& noStore) {
    const std::string& name = directive.name;
    if (name == "content") {
        if (!requireValue(directive)) return false;
        ESI_DEBUG("ESI: esiControlCreate: content: %s", directive.value->c_str());
        // The value is only logged: any content directive turns parsing on.
        control.parse = true;
    } else if (name == "max-age") {
        if (!requireValue(directive)) return false;
        // Created at 1000, max-age=600+60 expires at 1600, because reading stops at the plus sign.
        // A later max-age replaces an earlier one.
        control.expireTime = control.createTime + leadingNumber(*directive.value);
        ESI_DEBUG("ESI: esiControlCreate: expire time: %s", directive.value->c_str());
    } else if (name == "no-store") {
        ESI_DEBUG("ESI: esiControlCreate: no store");
        noStore = true;
    } else if (name == "cacheid") {
        if (!requireValue(directive)) return false;
        control.rules = *directive.value;
    } else if (name == "depid") {
        if (!requireValue(directive)) return false;
        // Each depid adds to the list, whereas a repeated cacheid overwrites the rules.
        esiGroupRef* ref = esiGroupRefCreate(directive.value->c_str());
        if (!ref || !esiListAddTail(control.dependencies, ref)) return false;
    } else if (name == "serial") {
        ESI_DEBUG("ESI: esiControlCreate: serial");
    } else if (!name.empty()) {
        ESI_WARN("ESI: esiControlCreate: unknown directive: %s", name.c_str());
    }
    return true;
}

bool parseHeader(esiControl& control, std::string_view text) {
    bool noStore = false;
    while (true) {
        skipBlanks(text);
        if (text.empty()) break;
        Directive directive;
        const size_t before = text.size();
        if (!readDirective(text, directive)) return false;
        // The comparison is case-sensitive. A skipped directive is not checked for its value, but
        // an unclosed quote in it has already failed in readDirective.
        if (directive.device && *directive.device != esiStrVal(esiGetMyName())) {
            ESI_DEBUG("ESI: esiControlCreate: skipping '%s'; targetted for '%s'", directive.name.c_str(),
                      directive.device->c_str());
        } else {
            ESI_DEBUG("ESI: esiControlCreate: name='%s', value='%s'", directive.name.c_str(),
                      directive.value ? directive.value->c_str() : "null");
            if (!applyDirective(control, directive, noStore)) return false;
        }
        // A stray character that no rule consumes (say "a;b=c") must not
        // stop the walk: drop it.
        if (text.size() == before) text.remove_prefix(1);
    }
    // Without a cacheid the response is not cached, even if it has a max-age.
    control.cacheable = control.rules && !noStore;
    ESI_DEBUG(control.cacheable ? "ESI: esiControlCreate: do cache it" : "ESI: esiControlCreate: don't cache it");
    return true;
}

}  // namespace

esiControl* esiControlCreate(const void* response, const char* headerValue) {
    ESI_DEBUG("ESI: esiControlCreate: response=0x%p, header value = %s", response, esiStrVal(headerValue));
    if (!headerValue) return nullptr;
    esiControl* control = new (std::nothrow) esiControl;
    if (!control) return nullptr;
    control->createTime = static_cast<int64_t>(std::time(nullptr));
    control->expireTime = control->createTime + defaultLifetime;
    control->dependencies = esiListCreate(nullptr, esiGroupRefDestroy);
    bool parsed = false;
    // The strings built while parsing can throw; catching that here gives the caller the same null
    // as a syntax error.
    try {
        parsed = control->dependencies && parseHeader(*control, headerValue);
    } catch (const std::bad_alloc&) {
        parsed = false;
    }
    if (!parsed) {
        esiControlDestroy(control);
        return nullptr;
    }
    ESI_DEBUG("ESI: esiControlCreate: success");
    return control;
}

void esiControlDestroy(esiControl* control) {
    if (!control) return;
    esiListDestroy(control->dependencies);
    delete control;
}

bool esiControlShouldParse(const esiControl* control) { return control && control->parse; }
bool esiControlGetShouldCache(const esiControl* control) { return control && control->cacheable; }
// Overrides the decision made by parseHeader and leaves the rules and times as they were.
void esiControlSetShouldCache(esiControl* control, bool cache) {
    if (control) control->cacheable = cache;
}
int64_t esiControlGetCreateTime(const esiControl* control) { return control ? control->createTime : 0; }
int64_t esiControlGetExpireTime(const esiControl* control) { return control ? control->expireTime : 0; }
// The text belongs to the record and is valid until esiControlDestroy.
const char* esiControlGetRules(const esiControl* control) {
    return control && control->rules ? control->rules->c_str() : nullptr;
}
// The record keeps ownership, so the caller must not destroy the list.
esiList* esiControlGetDependencies(const esiControl* control) { return control ? control->dependencies : nullptr; }
