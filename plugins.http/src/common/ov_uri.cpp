/*
 * Keeps a URI's text together with its compiled pattern and score, and keeps groups of URIs sorted
 * by that score. uriSetName fills in the score that uriGroupAddUri sorts by, so a URI has to be
 * named, and any score override made, before it joins a group. The other group functions forward
 * to the shared named-group templates.
 */
#include "ov_uri.h"

#include <new>

#include "lib_pattern.h"
#include "ov_config_util.h"
#include "ov_log.h"

Uri* uriCreate() {
    Uri* uri = new (std::nothrow) Uri;
    if (!uri) OV_LOG_ERROR("ov_uri: uriCreate: Failed to create uri");
    return uri;
}

int uriSetName(Uri* uri, const char* text) {
    if (!uri || !text) return 0;
    // The old pattern goes first, so a failure below never leaves it paired with a different name.
    uri->pattern.reset();
    if (!configStoreText(uri->name, text)) return 0;
    int score = 0;
    int exact = 0;
    uri->pattern.reset(patternCreate(text, &score, &exact));
    if (!uri->pattern) return 0;
    // Written only once the pattern exists; a failed compilation leaves the earlier score and
    // exact flag in place.
    uri->score = score;
    uri->exactMatch = exact;
    return 1;
}

bool uriSetAffinityCookie(Uri* uri, const char* name) { return uri && configStoreText(uri->affinityCookie, name); }

bool uriSetAffinityURL(Uri* uri, const char* name) { return uri && configStoreText(uri->affinityURL, name); }

const char* uriGetName(const Uri* uri) { return uri ? configTextOrNull(uri->name) : nullptr; }

int32_t uriGetScore(const Uri* uri) { return uri ? uri->score : 0; }

// Changes the number only: a URI already in a group is not moved to its new place.
int uriSetScore(Uri* uri, int32_t score) {
    if (!uri) return 0;
    uri->score = score;
    return 1;
}

int32_t uriGetExactMatch(const Uri* uri) { return uri ? uri->exactMatch : 0; }

const Pattern* uriGetPattern(const Uri* uri) { return uri ? uri->pattern.get() : nullptr; }

const char* uriGetAffinityCookie(const Uri* uri) { return uri ? configTextOrNull(uri->affinityCookie) : nullptr; }

const char* uriGetAffinityURL(const Uri* uri) { return uri ? configTextOrNull(uri->affinityURL) : nullptr; }

int uriDestroy(Uri* uri) {
    delete uri;
    return 1;
}

UriGroup* uriGroupCreate() {
    return namedGroupCreate<UriGroup>("ov_uri_group: uriGroupCreate: Failed to create uri group");
}

bool uriGroupSetName(UriGroup* group, const char* name) { return namedGroupSetName(group, name); }

const char* uriGroupGetName(const UriGroup* group) { return namedGroupGetName(group); }

// Route matching walks the group from the lowest score upwards and stops at
// the first pattern longer than the request path.
int uriGroupAddUri(UriGroup* group, Uri* uri) {
    if (!group || !uri) return 0;
    ListElement* element = listGetHeadElement(group->members);
    // Covers an empty group and a new lowest score; past this line the head scores no more than
    // the new URI.
    if (!element || static_cast<Uri*>(element->data)->score > uri->score) return listAddToHead(group->members, uri);
    while (element->next && static_cast<Uri*>(element->next->data)->score <= uri->score) element = element->next;
    // With scores 3, 5, 8 and a new 5, the walk stops at the existing 5 because 8 is greater,
    // giving 3, 5, 5, 8.
    return listAddAfter(group->members, uri, element->data);
}

Uri* uriGroupGetFirstUri(UriGroup* group, ListElement** iter) { return namedGroupGetFirst(group, iter); }

Uri* uriGroupGetNextUri(UriGroup* group, ListElement** iter) { return namedGroupGetNext(group, iter); }

int uriGroupDestroy(UriGroup* group) { return namedGroupDestroy(group); }

void uriGroupDestroyData(void* group) { uriGroupDestroy(static_cast<UriGroup*>(group)); }
