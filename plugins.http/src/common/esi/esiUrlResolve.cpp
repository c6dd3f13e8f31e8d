// Relative include references, resolved the way a browser resolves a link
// in the document that holds it.
#include <cctype>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "esiUrl.h"
#include "esiUtil.h"

namespace {

// A scheme ("http:", "urn:") at the front: a letter, then letters, digits,
// "+", "-" or "." up to a ":" that comes before any "/", "?" or "#".
bool hasScheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
    for (const char c : text.substr(1)) {
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// "." and ".." segments of an absolute path taken out; ".." never climbs
// above the root, and a dot segment at the end leaves the path a directory.
std::string removeDotSegments(std::string_view path) {
    std::vector<std::string_view> kept;
    bool directory = false;
    std::string_view rest = path.substr(1);
    while (true) {
        const size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        directory = last && (segment == "." || segment == "..");
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (segment != ".") {
            kept.push_back(segment);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out = "/";
    for (size_t i = 0; i < kept.size(); ++i) {
        out.append(kept[i]);
        if (i + 1 < kept.size() || directory) out.push_back('/');
    }
    return out;
}

std::string resolve(std::string_view reference, std::string_view base) {
    if (reference.empty()) return std::string(base);
    const size_t slash = base.rfind('/');
    std::string merged = slash == std::string_view::npos ? "/" : std::string(base.substr(0, slash + 1));
    merged.append(reference);
    return removeDotSegments(merged);
}

}  // namespace

bool esiUrlIsRelative(const esiUrl* url) {
    const char* text = esiUrlGetText(url);
    const char* path = esiUrlGetPath(url);
    return text && path && path[0] != '/' && !hasScheme(text);
}

char* esiUrlResolvePath(const esiUrl* url, const char* basePath) {
    if (!url) return nullptr;
    try {
        const std::string resolved = resolve(esiStrVal(esiUrlGetPath(url)), basePath ? basePath : "");
        ESI_DEBUG("ESI: esiUrlResolvePath: '%s' in '%s' is '%s'", esiStrVal(esiUrlGetText(url)), esiStrVal(basePath),
                  resolved.c_str());
        return esiStrDup(resolved.c_str());
    } catch (const std::bad_alloc&) {
        ESI_ERR("ESI: esiUrlResolvePath: failed to resolve '%s'", esiStrVal(esiUrlGetText(url)));
        return nullptr;
    }
}
