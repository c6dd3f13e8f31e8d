// String and URI helpers shared by the HTTP code and the host adapter.
#pragma once

#include <cstddef>

struct MPool;

const char* skipWS(const char* text);
int trim(char* text);
int isempty(const char* text);
const char* PLG_strcasestr(const char* haystack, const char* needle);
char* encodeURI(MPool* pool, const char* uri);
const char* uriTrimQuery(MPool* pool, const char* uri);
int parseHostHeader(const char* hostHeader, const char* scheme, char* hostOut, size_t hostOutSize,
                    int* portOut, const char* defaultHost, int defaultPort);
