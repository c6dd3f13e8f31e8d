// String and URI helpers shared by the HTTP code and the host adapter.
#pragma once

#include <cstddef>
#include <cstdint>

struct MPool;

const char* skipWS(const char* text);
int trim(char* text);
int isempty(const char* text);
const char* PLG_strcasestr(const char* haystack, const char* needle);
char* encodeURI(MPool* pool, const char* uri);
const char* uriTrimQuery(MPool* pool, const char* uri);
int parseHostHeader(const char* hostHeader, const char* scheme, char* hostOut, size_t hostOutSize, int* portOut,
                    const char* defaultHost, int defaultPort);

// hash := hash * 33 + byte over the unsigned bytes of text, wrapping in 32
// bits; the empty text (and null) hash to 0.  Cheap enough to key the ESI
// containers.
uint32_t textHash(const char* text);
