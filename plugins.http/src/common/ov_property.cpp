/*
 * Creates, fills, reads and frees name-value pairs, and acts on one special name as soon as its
 * pair is complete. Both setters store their text first and then call the same helper, so name and
 * value may arrive in either order. That helper passes the install root on to the security library
 * and then checks the directory, for the log only.
 */
#include "ov_property.h"

#include <sys/stat.h>
#include <unistd.h>
#include <new>

#include "lib_security.h"
#include "ov_config_util.h"
#include "ov_log.h"

namespace {

// Does nothing until both fields are present, so the first of the two setters passes through
// without effect. The name must match exactly, including case. Setting either field again on a
// complete pair applies the root again.
void applyInstallRoot(const Property* property) {
    if (!property->name || *property->name != "PluginInstallRoot" || !property->value) return;
    const char* root = property->value->c_str();
    // The root is set before the check, so a missing directory is reported but still takes effect.
    securitySetInstallRoot(root);
    OV_LOG_DEBUG("ov_property: propertySetValue: PluginInstallRoot : %s", root);
    if (!checkDirExists(root))
        OV_LOG_ERROR(
            "ov_property: propertySetValue: PluginInstallRoot has been set to a non existent "
            "location");
}

}  // namespace

Property* propertyCreate() {
    Property* property = new (std::nothrow) Property;
    if (!property) OV_LOG_ERROR("ov_property: propertyCreate: Failed to create property");
    return property;
}

bool propertySetName(Property* property, const char* name) {
    if (!property || !configStoreText(property->name, name)) return false;
    applyInstallRoot(property);
    return true;
}

bool propertySetValue(Property* property, const char* value) {
    if (!property || !configStoreText(property->value, value)) return false;
    applyInstallRoot(property);
    return true;
}

const char* propertyGetName(const Property* property) { return property ? configTextOrNull(property->name) : nullptr; }

const char* propertyGetValue(const Property* property) {
    return property ? configTextOrNull(property->value) : nullptr;
}

int propertyDestroy(Property* property) {
    delete property;
    return 1;
}

// Has the void* signature that a list's release function needs, as in namedGroupCreate.
void propertyDestroyData(void* property) { propertyDestroy(static_cast<Property*>(property)); }

// The directory is checked in place (a directory the process may search)
// rather than by changing into it: the process serves requests on other
// threads while a configuration is reloaded, and they must never see a
// different working directory.
int checkDirExists(const char* path) {
    if (!path) return 0;
    OV_LOG_DEBUG("ov_property: checkDirExists: Validating path of %s", path);
    struct stat info;
    // The order matters: info is filled only if stat succeeded, and the directory test comes
    // before access because an executable file would pass X_OK too.
    if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode) || access(path, X_OK) != 0) {
        OV_LOG_ERROR("ov_property: checkDirExists: %s path is not valid. ", path);
        return 0;
    }
    OV_LOG_DEBUG("ov_property: checkDirExists: %s path is valid. ", path);
    return 1;
}
