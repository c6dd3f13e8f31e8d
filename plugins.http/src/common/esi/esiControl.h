// The Surrogate-Control response header as a record: parse the body for ESI
// markup, how long the response may be cached, its cache-id rules and its
// dependency ids.
#pragma once

#include <cstdint>

#include "esiList.h"

struct esiControl;

// Null on a syntax error (logged).  response only names the response in the
// log.  Directives targeted (";device") at another device are skipped.
esiControl* esiControlCreate(const void* response, const char* headerValue);
void esiControlDestroy(esiControl* control);

bool esiControlShouldParse(const esiControl* control);
bool esiControlGetShouldCache(const esiControl* control);
void esiControlSetShouldCache(esiControl* control, bool cache);
int64_t esiControlGetCreateTime(const esiControl* control);
int64_t esiControlGetExpireTime(const esiControl* control);
// The cacheid rule text, or null.
const char* esiControlGetRules(const esiControl* control);
// The depid ids as a list of esiGroupRef, in header order.
esiList* esiControlGetDependencies(const esiControl* control);
