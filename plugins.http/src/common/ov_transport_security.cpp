// TLS set-up of an HTTPS transport: its security configuration from the
// transport's properties, the kit loaded on first use, and environments
// shared between transports with equal key stores.
#include <strings.h>
#include <string>

#include "lib_nvpair.h"
#include "lib_security.h"
#include "lib_security_config.h"
#include "ov_config.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_os.h"
#include "ov_transport.h"

namespace {

// Gives a transport a ready TLS environment. The library is loaded if needed, the transport's
// properties fill a new HTSecurityConfig, and then either an equal environment from the shared
// list is adopted or the new one is initialized and stored. Until it is stored, the new one
// belongs to transportInitializeSecurity, which destroys it on every path that does not use it.
constexpr const char* KIT_SUBDIRECTORY = "kst8/kst8_64";

bool loadKit() {
    const char* root = securityGetInstallRoot();
    if (!root) {
        OV_LOG_ERROR(
            "ov_transport: transportInitializeSecurity:security library not found. PluginInstallRoot is not defined.");
        return false;
    }
    std::string directory;
    try {
        directory = root;
        // A root of "/opt/plugin" gives "/opt/plugin/kst8/kst8_64"; one that already ends in a
        // slash gets no second.
        if (directory.empty() || directory.back() != '/') directory += '/';
        directory += KIT_SUBDIRECTORY;
    } catch (const std::bad_alloc&) {
        OV_LOG_ERROR(
            "ov_transport: transportInitializeSecurity: Failed to determine security library Install Location");
        return false;
    }
    OV_LOG_DEBUG("ov_transport : transportInitializeSecurity: security library loading from %s", directory.c_str());
    if (!loadSecurityLibrary(directory.c_str())) {
        OV_LOG_ERROR("ov_transport: transportInitializeSecurity: Unable to load security library");
        return false;
    }
    OV_LOG_DEBUG("ov_transport: transportInitializeSecurity: Loaded security library");
    return true;
}

// Fills config from the transport's properties; false when a required one
// is missing or an unknown one is present (all reported).
bool applyProperties(Transport* transport, HTSecurityConfig* config) {
    // Remembered instead of returned at once, so that one run reports every unknown property and
    // any missing one.
    bool unknown = false;
    size_t iter = 0;
    // The walk is newest first, so when a name is repeated the entry added first is applied last.
    for (const NVPair* p = transportGetFirstProperty(transport, &iter); p;
         p = transportGetNextProperty(transport, &iter)) {
        const char* name = nvpairGetName(p);
        const char* value = nvpairGetValue(p);
        // A property without a name is passed over and does not count as unknown.
        if (!name) continue;
        if (!value) value = "";
        if (strcasecmp(name, "Keyring") == 0) {
            check_file(value);
            OV_LOG_DEBUG("ov_transport: transportInitializeSecurity: Setting keyring: %s", value);
            htsecurityConfigSetKeyring(config, value);
        } else if (strcasecmp(name, "Stashfile") == 0) {
            // An empty stashfile has no file to check, but it is still handed to the
            // configuration.
            if (*value) check_file(value);
            OV_LOG_DEBUG("ov_transport: transportInitializeSecurity: Setting stashfile: %s", value);
            htsecurityConfigSetStashfile(config, value);
        } else if (strcasecmp(name, "Password") == 0) {
            // The value is kept out of the log, unlike those of the other properties.
            OV_LOG_DEBUG("ov_transport: transportInitializeSecurity: Setting password");
            htsecurityConfigSetPassword(config, value);
        } else if (strcasecmp(name, "certLabel") == 0 || strcasecmp(name, "SSLServerCert") == 0) {
            OV_LOG_DEBUG("ov_transport: transportInitializeSecurity: Setting certificate label: %s", value);
            htsecurityConfigSetCertLabel(config, value);
        } else {
            OV_LOG_ERROR("ov_transport: transportInitializeSecurity: unknown property: %s", name);
            unknown = true;
        }
    }
    bool ok = true;
    if (!htsecurityConfigGetKeyring(config)) {
        OV_LOG_ERROR("ov_transport: transportInitializeSecurity: Keyring was not set");
        ok = false;
    }
    // Either one is enough to open the keyring; only the lack of both is an error.
    if (!htsecurityConfigGetStashfile(config) && !htsecurityConfigGetPassword(config)) {
        OV_LOG_ERROR("ov_transport: transportInitializeSecurity: No stashfile or keyring password given");
        ok = false;
    }
    if (unknown) {
        OV_LOG_ERROR("ov_transport: transportInitializeSecurity: Unknown property");
        ok = false;
    }
    return ok;
}

}  // namespace

int transportInitializeSecurity(Transport* transport, List* tlsEnvironments, int sslConsolidate, const char* pkcsDriver,
                                const char* pkcsPassword, int strictSecurity, int autoSecurity,
                                int strictCertificateValidation) {
    if (!transport) return 0;
    OV_LOG_DEBUG("ov_transport: transportInitializeSecurity: transport=%p; KSTKIT Library %s loaded",
                 static_cast<void*>(transport), securityLibraryLoaded ? "already" : "not yet");
    // Once the library is loaded, later transports skip this step. A failed load returns before
    // the transport's present environment is touched.
    if (!securityLibraryLoaded && !loadKit()) return 0;

    // Releases the earlier environment first, so any failure below leaves the transport with none.
    transportSetSecurityConfig(transport, nullptr);
    HTSecurityConfig* config = htsecurityConfigCreate();
    if (!config) return 0;
    if (!applyProperties(transport, config)) {
        htsecurityConfigDestroy(config);
        return 0;
    }
    // Sharing needs both the switch and a list. The transport cache passes neither, so its
    // transports look for no shared environment.
    if (sslConsolidate && tlsEnvironments) {
        ListElement* iter = nullptr;
        for (void* data = listGetHead(tlsEnvironments, &iter); data; data = listGetNext(tlsEnvironments, &iter)) {
            HTSecurityConfig* shared = static_cast<HTSecurityConfig*>(data);
            // Compared before initialization, so a match saves setting up a second environment.
            // Zero means equal.
            if (SSLenv_compare(shared, config) == 0) {
                htsecurityConfigDestroy(config);
                // The list keeps ownership: entries are marked as common when they are added
                // below, and a transport does not destroy those.
                transportSetSecurityConfig(transport, shared);
                OV_LOG_DEBUG("ov_transport: transportInitializeSecurity: Using initted SSL env @ %p",
                             static_cast<void*>(shared));
                return 1;
            }
        }
    }
    // Passed on before initializeSecurity, so that the setting is in place when the environment is
    // built.
    securitySetFipsEnable(fipsEnable);
    if (!initializeSecurity(config, sslConsolidate, pkcsDriver, pkcsPassword, strictSecurity, autoSecurity,
                            strictCertificateValidation)) {
        OV_LOG_ERROR(
            "ov_transport: transportInitializeSecurity: Failed to initialize security. Secure transports are not "
            "possible.");
        htsecurityConfigDestroy(config);
        return 0;
    }
    // Marked as common only if the list really took it. Otherwise the mark stays off and the
    // transport destroys the environment itself; marking it regardless would leave it with no
    // owner.
    if (sslConsolidate && tlsEnvironments && listAdd(tlsEnvironments, config)) htsecurityConfigSetCommon(config);
    transportSetSecurityConfig(transport, config);
    return 1;
}
