// URIs and URI groups: which request paths a route takes, and the names of
// the session cookie and URL parameter that carry affinity on them.  A URI
// group is kept in ascending order of score so that route matching can
// stop at the first pattern longer than the request path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ov_named_group.h"
#include "ov_owned_pattern.h"

struct Uri {
    std::optional<std::string> name;
    std::optional<std::string> affinityCookie{"JSESSIONID"};
    int32_t score = 0;
    int32_t exactMatch = 0;
    OwnedPattern pattern;  // null for an empty name
    std::optional<std::string> affinityURL{"jsessionid"};
};

// Members in ascending score, equal scores in order of addition.
struct UriGroup : NamedGroup<Uri> {};

Uri* uriCreate();
// Stores the text and compiles it; 0 when the copy or the pattern cannot be
// made (an empty text makes no pattern).
int uriSetName(Uri* uri, const char* text);
bool uriSetAffinityCookie(Uri* uri, const char* name);
bool uriSetAffinityURL(Uri* uri, const char* name);
const char* uriGetName(const Uri* uri);
int32_t uriGetScore(const Uri* uri);
int uriSetScore(Uri* uri, int32_t score);
int32_t uriGetExactMatch(const Uri* uri);
const Pattern* uriGetPattern(const Uri* uri);
const char* uriGetAffinityCookie(const Uri* uri);
const char* uriGetAffinityURL(const Uri* uri);
int uriDestroy(Uri* uri);

UriGroup* uriGroupCreate();
bool uriGroupSetName(UriGroup* group, const char* name);
const char* uriGroupGetName(const UriGroup* group);
// Inserts behind every URI whose score is not greater; 1, 0 when memory
// runs out (the URI then stays the caller's).
int uriGroupAddUri(UriGroup* group, Uri* uri);
Uri* uriGroupGetFirstUri(UriGroup* group, ListElement** iter);
Uri* uriGroupGetNextUri(UriGroup* group, ListElement** iter);
int uriGroupDestroy(UriGroup* group);
void uriGroupDestroyData(void* group);
