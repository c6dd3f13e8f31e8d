// Name-value pair of owned strings: how the XML parser hands attributes on.
#pragma once

#include <optional>
#include <string>

struct NVPair {
    std::optional<std::string> name;
    std::optional<std::string> value;
};

NVPair* nvpairCreate();
const char* nvpairGetName(const NVPair* pair);
const char* nvpairGetValue(const NVPair* pair);
bool nvpairSetName(NVPair* pair, const char* name);
bool nvpairSetValue(NVPair* pair, const char* value);
int nvpairDestroy(NVPair* pair);
// Same as nvpairDestroy with the signature a list destroy function needs.
void nvpairDestroyData(void* pair);
