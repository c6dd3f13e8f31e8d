// A URL as the ESI engine fetches it: path, query string and its parameters,
// and the cache form that the full-URL cache-id rule uses.
#pragma once

struct esiUrl;

// url with an optional separate query string (used only when url has none
// of its own) and host (not copied; null for include URLs).  Null for a
// null url or when memory runs out.
esiUrl* esiUrlCreate(const char* url, const char* queryString, const char* host);
void esiUrlDestroy(esiUrl* url);

// The URL as given, plus "?" and a separately given non-empty query.
const char* esiUrlGetText(const esiUrl* url);
// The cache form: the text above, with "host:" in front when full cache ids
// are on and the URL has a host.
const char* esiUrlGetFull(esiUrl* url);
const char* esiUrlGetPath(const esiUrl* url);
// Null when the URL has no (or an empty) query string.
const char* esiUrlGetQueryString(const esiUrl* url);
int esiUrlGetQueryStringLen(const esiUrl* url);
const char* esiUrlGetHost(const esiUrl* url);
int esiUrlGetQueryParamCount(const esiUrl* url);
// First parameter whose name equals name without regard to case; null when
// there is none.  A parameter written without "=" has the empty value.
const char* esiUrlGetQueryValue(const esiUrl* url, const char* name);

// Whether url is a relative reference: no scheme, and a path that does not
// begin with "/" (an absolute path or URL is requested as written).
bool esiUrlIsRelative(const esiUrl* url);
// The path that the relative reference url names in a document whose path
// is basePath: merged with basePath's directory and its dot segments
// removed (RFC 3986, section 5.2); url's query is not part of it.  Owned
// (esiFree); null when memory runs out.
char* esiUrlResolvePath(const esiUrl* url, const char* basePath);

// Whether the cache form of URLs with a host carries the host.
void esiCacheidUrlFullInit(bool flag);
bool esiCacheidUrlFull();
