// Header-table helpers shared by the HTTP message code.
#pragma once

struct HTRequest;

// 1 when the request already holds a header with this name and value
// (compared by their ESI string hashes), else 0.
int isDuplicateHeader(const HTRequest* request, const char* name, const char* value);
