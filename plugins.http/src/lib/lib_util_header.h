// Header-table helpers shared by the HTTP message code.
#pragma once

struct HTRequest;

// 1 when the request already holds a header with exactly this name and
// value, else 0.
int isDuplicateHeader(const HTRequest* request, const char* name, const char* value);
