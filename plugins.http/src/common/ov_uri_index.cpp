#include "ov_uri_index.h"

#include "ov_uri.h"

void UriIndex::add(const UriEntry& entry) {
    const std::string_view text(uriGetName(entry.uri));
    const auto known = classByText_.find(text);
    const uint32_t id = known != classByText_.end() ? known->second : addClass(entry.uri);
    classes_[id].entries.push_back(entry);
}

// A text's place follows from its first literal segment: a whole pattern
// without '*' is looked up by the path itself, an anchored prefix along the
// path's characters, and a leading '*' gives nothing to look up by.
uint32_t UriIndex::addClass(const Uri* uri) {
    const Pattern* pattern = uriGetPattern(uri);
    const uint32_t id = static_cast<uint32_t>(classes_.size());
    classes_.push_back(PatternClass{pattern, {}});
    classByText_.emplace(uriGetName(uri), id);
    if (pattern->starBefore != 0) {
        floating_.push_back(id);
    } else if (!pattern->next) {
        exact_[pattern->text].push_back(id);
        if (exactLengths_.size() <= pattern->text.size()) exactLengths_.resize(pattern->text.size() + 1);
        exactLengths_[pattern->text.size()] = true;
    } else {
        addPrefix(pattern->text, id);
    }
    return id;
}

void UriIndex::addPrefix(std::string_view prefix, uint32_t id) {
    uint32_t node = 0;
    size_t at = 0;
    while (at < prefix.size()) {
        uint32_t next = child(node, prefix[at]);
        if (next == NO_NODE) {
            node = addChild(node, prefix.substr(at));
            break;
        }
        const std::string_view label = trie_[next].label;
        const std::string_view rest = prefix.substr(at);
        size_t common = 0;
        while (common < label.size() && common < rest.size() && label[common] == rest[common]) ++common;
        if (common < label.size()) next = splitEdge(node, next, common);
        node = next;
        at += common;
    }
    trie_[node].classes.push_back(id);
}

uint32_t UriIndex::addChild(uint32_t node, std::string_view label) {
    const uint32_t next = static_cast<uint32_t>(trie_.size());
    trie_.emplace_back();
    trie_[next].label = label;
    trie_[node].childKeys += label.front();
    trie_[node].children.push_back(next);
    return next;
}

// Puts a new node between parent and node, taking the first length
// characters of node's label.
uint32_t UriIndex::splitEdge(uint32_t parent, uint32_t node, size_t length) {
    const uint32_t middle = static_cast<uint32_t>(trie_.size());
    trie_.emplace_back();
    trie_[middle].label = trie_[node].label.substr(0, length);
    trie_[node].label.erase(0, length);
    trie_[middle].childKeys += trie_[node].label.front();
    trie_[middle].children.push_back(node);
    TrieNode& above = trie_[parent];
    for (uint32_t& child : above.children)
        if (child == node) child = middle;
    return middle;
}

