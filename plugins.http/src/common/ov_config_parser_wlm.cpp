// Custom workload-management library named by a WLMLibrary property.
#include "ov_config_parser_internal.h"
#include "ov_log.h"

namespace {

// Result of a library that could not be loaded: the configuration then has
// no custom library and requests are routed by the configuration itself.
constexpr int WLM_NOT_LOADED = 5;

}  // namespace

// Loading custom libraries is not supported by this build: every library
// counts as one that could not be loaded.
int loadCustomWLMLibrary(const char* libraryPath, const char*) {
    OV_LOG_ERROR("ov_config_parser: loadCustomWLMLibrary: Custom workload-management libraries are "
                 "not supported; %s is not loaded",
                 libraryPath ? libraryPath : "");
    return WLM_NOT_LOADED;
}
