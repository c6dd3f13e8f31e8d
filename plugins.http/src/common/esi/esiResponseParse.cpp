// The template scanner: a body marked for ESI processing becomes literal
// data (pointing into the body, never copied) and esi:include elements.
// Markup inside HTML comments is left alone.  The body is searched by its
// length, so NUL bytes in it neither hide markup nor end the page early.
// An include is read as XML writes it: any XML white space after the name,
// values in double or single quotes, and the empty-element tag or a start
// tag with its end tag.
#include <cctype>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "esiResponse.h"
#include "esiResponseInternal.h"
#include "esiUtil.h"

namespace {

constexpr std::string_view tagStart = "<esi:";
constexpr std::string_view tagEnd = "/>";
constexpr std::string_view commentStart = "<!--";
constexpr std::string_view commentEnd = "-->";
constexpr std::string_view includeName = "<esi:include";
constexpr std::string_view includeEndTag = "</esi:include";

// Log lines show at most this much of a body or tag: the text is for
// people, and a huge attribute must not become a huge log line.
constexpr int logExcerpt = 256;

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
// The white space XML allows between a tag's name and its attributes.
bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The tag text begins with the include's name and white space after it.
bool isIncludeTag(std::string_view tag) {
    return tag.size() > includeName.size() && tag.substr(0, includeName.size()) == includeName &&
           isXmlSpace(tag[includeName.size()]);
}

std::string excerpt(std::string_view text) {
    std::string shown(text.substr(0, logExcerpt));
    for (char& c : shown)
        if (c == '\0') c = ' ';
    return shown;
}

struct Attribute {
    std::string name;
    std::string value;
};

enum class ReadResult { attribute, end, error };

// One name=value from the front of text.
ReadResult readAttribute(std::string_view& text, Attribute& attribute) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    if (text.empty()) return ReadResult::end;
    size_t nameEnd = 0;
    while (nameEnd < text.size() && isLetter(text[nameEnd])) ++nameEnd;
    attribute.name = text.substr(0, nameEnd);
    text.remove_prefix(nameEnd);
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    if (text.empty() || text.front() != '=') {
        ESI_ERR("ESI: esiResponseAddEsiTag: no value for '%s'", excerpt(attribute.name).c_str());
        return ReadResult::error;
    }
    text.remove_prefix(1);
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
        const char quote = text.front();
        size_t close = 1;
        while (close < text.size() && !(text[close] == quote && text[close - 1] != '\\')) ++close;
        if (close >= text.size()) {
            ESI_ERR("ESI: esiResponseAddEsiTag: no closing %c for value '%s'", quote, excerpt(text.substr(1)).c_str());
            return ReadResult::error;
        }
        attribute.value = text.substr(1, close - 1);
        text.remove_prefix(close + 1);
    } else {
        size_t valueEnd = 0;
        while (valueEnd < text.size() && text[valueEnd] != ',' && !isBlank(text[valueEnd])) ++valueEnd;
        if (valueEnd == 0) {
            ESI_ERR("ESI: esiResponseAddEsiTag: no value found for '%s'", excerpt(attribute.name).c_str());
            return ReadResult::error;
        }
        attribute.value = text.substr(0, valueEnd);
        text.remove_prefix(valueEnd);
    }
    return ReadResult::attribute;
}

// A URL of an include attribute; its own query string (if any) is in it.
// A value with a NUL byte in it is not a URL anyone meant.
bool setUrl(EsiUrlPtr& target, const std::string& value) {
    if (value.find('\0') != std::string::npos) {
        ESI_ERR("ESI: responseAddEsiTag: NUL byte in URL '%s'", excerpt(value).c_str());
        return false;
    }
    target.reset(esiUrlCreate(value.c_str(), nullptr, nullptr));
    return target != nullptr;
}

bool applyAttribute(esiResponseEle& element, const Attribute& attribute) {
    ESI_DEBUG("ESI: responseAddEsiTag: name='%s'; value='%s'", excerpt(attribute.name).c_str(),
              excerpt(attribute.value).c_str());
    if (attribute.name == "src") return setUrl(element.src, attribute.value);
    if (attribute.name == "alt") return setUrl(element.alt, attribute.value);
    if (attribute.name == "onerror") {
        if (attribute.value != "continue") {
            ESI_ERR("ESI: responseAddEsiTag: unknown 'onerror' value: '%s'", excerpt(attribute.value).c_str());
            return false;
        }
        element.continueOnError = true;
        return true;
    }
    ESI_WARN("ESI: responseAddEsiTag: unknown tag name, '%s'; ignoring ...", excerpt(attribute.name).c_str());
    return true;
}

int addTag(esiResponse* response, std::string_view tag) {
    ESI_DEBUG("ESI: esiResponseAddEsiTag: '%s'", excerpt(tag).c_str());
    if (!isIncludeTag(tag)) {
        ESI_ERR("ESI: esiResponseAddEsiTag: unsupported ESI tag: %s", excerpt(tag).c_str());
        return -1;
    }
    esiResponseEle element;
    element.kind = ESI_ELEMENT_INCLUDE;
    std::string_view rest = tag.substr(includeName.size());
    Attribute attribute;
    while (true) {
        const ReadResult read = readAttribute(rest, attribute);
        if (read == ReadResult::error) return -1;
        if (read == ReadResult::end) break;
        if (!applyAttribute(element, attribute)) return -1;
    }
    if (!element.src) {
        ESI_ERR("ESI: responseAddEsiTag: 'src' was not found in include tag: %s", excerpt(tag).c_str());
        return -1;
    }
    response->elements.push_back(std::move(element));
    response->hasIncludes = true;
    ESI_DEBUG("ESI: responseAddEsiTag: success");
    return 0;
}

// An include written as a start tag and its end tag, the two apart by
// nothing but white space; that white space stays in the page as text.
struct StartAndEndTag {
    size_t startTagEnd;  // the start tag's ">"
    size_t spaceEnd;     // where the end tag begins
    size_t next;         // past the end tag's ">"
};

std::optional<StartAndEndTag> startAndEndTag(std::string_view body, size_t tag) {
    if (!isIncludeTag(body.substr(tag))) return std::nullopt;
    const size_t startTagEnd = body.find('>', tag);
    // The first ">" ending "/>" makes the tag an empty-element tag.
    if (startTagEnd == std::string_view::npos || body[startTagEnd - 1] == '/') return std::nullopt;
    size_t at = startTagEnd + 1;
    while (at < body.size() && isXmlSpace(body[at])) ++at;
    const size_t spaceEnd = at;
    if (body.substr(at, includeEndTag.size()) != includeEndTag) return std::nullopt;
    at += includeEndTag.size();
    while (at < body.size() && isXmlSpace(body[at])) ++at;
    if (at >= body.size() || body[at] != '>') return std::nullopt;
    return StartAndEndTag{startTagEnd, spaceEnd, at + 1};
}

int scanBody(esiResponse* response, std::string_view body) {
    size_t position = 0;
    size_t pending = 0;
    while (true) {
        const size_t tag = body.find(tagStart, position);
        if (tag == std::string_view::npos) break;
        const size_t comment = body.find(commentStart, position);
        if (comment != std::string_view::npos && comment < tag) {
            const size_t end = body.find(commentEnd, comment + commentStart.size());
            if (end == std::string_view::npos) {
                ESI_ERR("ESI: esiResponseProcessBody: non-terminated HTML comment: %s",
                        excerpt(body.substr(comment)).c_str());
                return -1;
            }
            position = end + commentEnd.size();
            continue;
        }
        const std::optional<StartAndEndTag> pair = startAndEndTag(body, tag);
        const size_t close = pair ? pair->startTagEnd : body.find(tagEnd, tag);
        if (close == std::string_view::npos) {
            ESI_ERR("ESI: esiResponseProcessBody: no closing '/>': %s", excerpt(body.substr(tag)).c_str());
            return -1;
        }
        if (tag > pending && esiResponseAddData(response, body.data() + pending, static_cast<int32_t>(tag - pending)))
            return -1;
        if (addTag(response, body.substr(tag, close - tag)) != 0) return -1;
        if (!pair) {
            position = pending = close + tagEnd.size();
            continue;
        }
        const size_t space = pair->spaceEnd - (close + 1);
        if (space > 0 && esiResponseAddData(response, body.data() + close + 1, static_cast<int32_t>(space))) return -1;
        position = pending = pair->next;
    }
    if (pending < body.size() &&
        esiResponseAddData(response, body.data() + pending, static_cast<int32_t>(body.size() - pending)))
        return -1;
    return 0;
}

}  // namespace

int esiResponseAddData(esiResponse* response, const char* bytes, int32_t length) {
    ESI_DEBUG("ESI: esiResponseAddData");
    if (!response || length < 0) return -1;
    try {
        esiResponseEle element;
        element.data = bytes;
        element.length = length;
        response->elements.push_back(std::move(element));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    response->size += length;
    ESI_DEBUG("ESI: esiResponseAddData: added %d bytes", length);
    return 0;
}

int esiResponseAddEsiTag(esiResponse* response, const char* tag, int32_t length) {
    if (!response || !tag || length < 0) return -1;
    try {
        return addTag(response, std::string_view(tag, static_cast<size_t>(length)));
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int esiResponseProcessBody(esiResponse* response) {
    ESI_DEBUG("ESI: esiResponseProcessBody");
    if (!response) return -1;
    const std::string_view body = response->body ? std::string_view(*response->body) : std::string_view();
    int rc = 0;
    if (!esiControlShouldParse(response->control)) {
        if (!body.empty()) rc = esiResponseAddData(response, body.data(), static_cast<int32_t>(body.size()));
    } else {
        try {
            rc = scanBody(response, body);
        } catch (const std::bad_alloc&) {
            rc = -1;
        }
    }
    if (rc != 0) {
        // No half-built template survives a failure.
        response->elements.clear();
        response->size = 0;
        response->hasIncludes = false;
        return -1;
    }
    ESI_DEBUG("ESI: esiResponseProcessBody: success");
    return 0;
}

int32_t esiResponseGetContentLength(const esiResponse* response) {
    if (!response) {
        ESI_DEBUG("ESI: esiResponseGetContentLength: no response");
        return 0;
    }
    ESI_DEBUG("ESI: esiResponseGetContentLength: length= %d", response->size);
    return response->size;
}
