// Properties: free name-value pairs of Property elements.  Configuration
// properties switch on features of other subsystems; transport properties
// name a TLS key store.  A property named PluginInstallRoot also sets the
// process-wide directory under which the TLS kit is looked for.
#pragma once

#include <optional>
#include <string>

struct Property {
    std::optional<std::string> name;
    std::optional<std::string> value;
};

Property* propertyCreate();
// Store a copy; true when it was obtained.  Whichever of the two completes
// a PluginInstallRoot property hands its value to the TLS binding.
bool propertySetName(Property* property, const char* name);
bool propertySetValue(Property* property, const char* value);
const char* propertyGetName(const Property* property);
const char* propertyGetValue(const Property* property);
int propertyDestroy(Property* property);
void propertyDestroyData(void* property);

// 1 when path names a directory that can be entered, else 0.
int checkDirExists(const char* path);
