// Cache-id rules: the "cacheid" text of a Surrogate-Control header, learned
// per URL path in the rules cache, computes for every later request of that
// path the id under which its response is cached.  Rule values come from
// the request being served: method, scheme, path, query parameters,
// cookies and headers.
#pragma once

#include <cstdint>

struct esiRequest;
struct esiRules;

// Creates the rules cache on the first call, empties it on every later one
// (rules are learned anew after each configuration load).  0 or -1.
int esiRulesInit();
// The id for the request's current URL from the rules learned for its
// path; null when none are known or none yields an id.  Owned (esiFree).
char* esiRulesGetCacheId(esiRequest* request);
// Learns ruleText for the current URL path (replacing earlier rules of that
// path; nothing is learned when the text does not parse) and computes the
// id with it.  Owned, or null.
char* esiRulesAddAndGetCacheId(esiRequest* request, const char* ruleText);
// Whether rules are known for this URL path (a lookup that neither copies
// nor allocates).
bool esiRulesKnownForPath(const char* path);
void esiRulesCacheInvalidate();
uint64_t esiRulesCacheGetNumMisses();
void esiRulesCacheResetCounters();
