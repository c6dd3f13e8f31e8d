// The URIs of every routed URI group, indexed when the configuration loads
// by what a request path has to be or to begin with, so that a request
// tests only the patterns that can match it instead of every URI of every
// group.  Patterns that begin with '*' can match any path and stay in a
// list that is always tested; a text that several groups share is tested
// once for all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib_pattern.h"
#include "ov_route_path.h"

struct Uri;

// One URI of one group and its place in that group's walk.
struct UriEntry {
    const Uri* uri;
    uint32_t group;     // the group's slot, chosen by whoever fills the index
    uint32_t position;  // in the group's list
    int32_t score;
    int32_t exact;
    // The highest score the group's walk meets up to this URI: the walk
    // stops at the first URI that scores more than the path is long.
    int32_t reach;
};

class UriIndex {
public:
    // The URI must have a pattern.  Throws std::bad_alloc.
    void add(const UriEntry& entry);

    // Calls onMatch(const UriEntry&) for every URI whose group's walk would
    // reach it and whose pattern matches the path.
    template <class OnMatch>
    void forEachMatch(const MatchPath& path, OnMatch&& onMatch) const;

private:
    // The URIs of one text, from any number of groups.
    struct PatternClass {
        const Pattern* pattern;
        std::vector<UriEntry> entries;
    };
    // Literal prefixes in a radix tree: an edge carries a run of characters,
    // so that the tree has at most two nodes per prefix however long the
    // prefixes are, and a path is compared run by run.
    struct TrieNode {
        std::string label;      // the characters on the edge into the node
        std::string childKeys;  // the first character of each child's label
        std::vector<uint32_t> children;
        std::vector<uint32_t> classes;  // patterns whose literal prefix ends here
    };
    static constexpr uint32_t NO_NODE = 0;  // the root is nobody's child

    uint32_t addClass(const Uri* uri);
    // Nodes have few children: a plain loop beats a call to a search.
    uint32_t child(uint32_t node, char c) const {
        const std::string& keys = trie_[node].childKeys;
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == c) return trie_[node].children[i];
        return NO_NODE;
    }
    void addPrefix(std::string_view prefix, uint32_t id);
    uint32_t addChild(uint32_t node, std::string_view label);
    uint32_t splitEdge(uint32_t parent, uint32_t node, size_t length);

    template <class OnMatch>
    void offer(uint32_t id, const MatchPath& path, OnMatch& onMatch) const;
    template <class OnMatch>
    void offerIfMatches(const std::vector<uint32_t>& ids, const MatchPath& path, OnMatch& onMatch) const;

    std::vector<PatternClass> classes_;
    std::unordered_map<std::string_view, uint32_t> classByText_;         // views of the URIs' own names
    std::unordered_map<std::string_view, std::vector<uint32_t>> exact_;  // patterns without '*'
    // Whether some pattern without '*' is that long: most paths are not,
    // and need not be hashed.
    std::vector<bool> exactLengths_;
    std::vector<TrieNode> trie_{1};
    std::vector<uint32_t> floating_;  // patterns that begin with '*'
};

template <class OnMatch>
void UriIndex::forEachMatch(const MatchPath& path, OnMatch&& onMatch) const {
    if (!path.text) return;
    const std::string_view text(path.text, path.textLength);
    if (text.size() < exactLengths_.size() && exactLengths_[text.size()]) {
        if (const auto found = exact_.find(text); found != exact_.end())
            for (uint32_t id : found->second) offer(id, path, onMatch);
    }
    uint32_t node = 0;
    for (size_t at = 0; at < text.size();) {
        node = child(node, text[at]);
        if (node == NO_NODE) break;
        const TrieNode& reached = trie_[node];
        const size_t length = reached.label.size();
        if (length > text.size() - at || std::memcmp(text.data() + at, reached.label.data(), length) != 0) break;
        at += length;
        if (!reached.classes.empty()) offerIfMatches(reached.classes, path, onMatch);
    }
    offerIfMatches(floating_, path, onMatch);
}

template <class OnMatch>
void UriIndex::offer(uint32_t id, const MatchPath& path, OnMatch& onMatch) const {
    for (const UriEntry& entry : classes_[id].entries)
        if (static_cast<size_t>(entry.reach) <= path.length) onMatch(entry);
}

template <class OnMatch>
void UriIndex::offerIfMatches(const std::vector<uint32_t>& ids, const MatchPath& path, OnMatch& onMatch) const {
    for (uint32_t id : ids)
        if (patternMatch(classes_[id].pattern, path.text)) offer(id, path, onMatch);
}
