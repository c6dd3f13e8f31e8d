#include "ov_uri.h"

#include <new>

#include "lib_pattern.h"
#include "ov_config_util.h"
#include "ov_list.h"
#include "ov_log.h"

Uri* uriCreate() {
    Uri* uri = nullptr;
    try {
        uri = new Uri;
    } catch (const std::bad_alloc&) {
        OV_LOG_ERROR("ov_uri: uriCreate: Failed to create uri");
    }
    return uri;
}

int uriSetName(Uri* uri, const char* text) {
    if (!uri || !text) return 0;
    patternDestroy(uri->pattern);
    uri->pattern = nullptr;
    if (!configStoreText(uri->name, text)) return 0;
    int score = 0;
    int exact = 0;
    uri->pattern = patternCreate(text, &score, &exact);
    if (!uri->pattern) return 0;
    uri->score = score;
    uri->exactMatch = exact;
    return 1;
}

bool uriSetAffinityCookie(Uri* uri, const char* name) {
    return uri && configStoreText(uri->affinityCookie, name);
}

bool uriSetAffinityURL(Uri* uri, const char* name) {
    return uri && configStoreText(uri->affinityURL, name);
}

const char* uriGetName(const Uri* uri) { return uri ? configTextOrNull(uri->name) : nullptr; }

int32_t uriGetScore(const Uri* uri) { return uri ? uri->score : 0; }

int uriSetScore(Uri* uri, int32_t score) {
    if (!uri) return 0;
    uri->score = score;
    return 1;
}

int32_t uriGetExactMatch(const Uri* uri) { return uri ? uri->exactMatch : 0; }

const Pattern* uriGetPattern(const Uri* uri) { return uri ? uri->pattern : nullptr; }

const char* uriGetAffinityCookie(const Uri* uri) {
    return uri ? configTextOrNull(uri->affinityCookie) : nullptr;
}

const char* uriGetAffinityURL(const Uri* uri) {
    return uri ? configTextOrNull(uri->affinityURL) : nullptr;
}

int uriDestroy(Uri* uri) {
    if (!uri) return 1;
    patternDestroy(uri->pattern);
    delete uri;
    return 1;
}

void uriDestroyData(void* uri) { uriDestroy(static_cast<Uri*>(uri)); }

UriGroup* uriGroupCreate() {
    UriGroup* group = new (std::nothrow) UriGroup;
    if (group) {
        group->uris = configListCreate(uriDestroyData);
        if (group->uris) return group;
        delete group;
    }
    OV_LOG_ERROR("ov_uri_group: uriGroupCreate: Failed to create uri group");
    return nullptr;
}

bool uriGroupSetName(UriGroup* group, const char* name) {
    return group && configStoreText(group->name, name);
}

const char* uriGroupGetName(const UriGroup* group) {
    return group ? configTextOrNull(group->name) : nullptr;
}

int uriGroupAddUri(UriGroup* group, Uri* uri) {
    if (!group || !uri) return 0;
    ListElement* element = listGetHeadElement(group->uris);
    if (!element || static_cast<Uri*>(element->data)->score > uri->score)
        return listAddToHead(group->uris, uri);
    while (element->next && static_cast<Uri*>(element->next->data)->score <= uri->score)
        element = element->next;
    return listAddAfter(group->uris, uri, element->data);
}

Uri* uriGroupGetFirstUri(UriGroup* group, ListElement** iter) {
    return group ? static_cast<Uri*>(listGetHead(group->uris, iter)) : nullptr;
}

Uri* uriGroupGetNextUri(UriGroup* group, ListElement** iter) {
    return group ? static_cast<Uri*>(listGetNext(group->uris, iter)) : nullptr;
}

int uriGroupDestroy(UriGroup* group) {
    if (!group) return 1;
    listDestroy(group->uris);
    delete group;
    return 1;
}

void uriGroupDestroyData(void* group) { uriGroupDestroy(static_cast<UriGroup*>(group)); }
