// Initialisation of the core and the configuration's life: one current
// configuration per process, reloaded when its file changes, each old one
// kept alive by reference counts until its last request ends.
#include <sys/stat.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib_mutex.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_config_parser.h"
#include "ov_esi.h"
#include "ov_health_check.h"
#include "ov_log.h"
#include "ov_os.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_server_drain_load.h"
#include "ov_shared_state_bind.h"
#include "ov_status_notes.h"

// Swapped by orvaneUpdateConfig and handed out by orvaneGetConfig, both under configMutex. A
// request that goes on using the configuration needs the count that orvaneGetConfig takes, or a
// reload may destroy it meanwhile.
std::atomic<Config*> ovConfig{nullptr};
Mutex* configMutex = nullptr;
Mutex* reqMetricsMutex = nullptr;
// Usable before the first load: it starts as the plain handler, and each completed load sets it
// again.
std::atomic<RequestHandlerFunc> requestHandler{orvaneRequestHandler};

namespace {

std::string configFilename;
// Set for a configuration test of the web server (never while serving).
bool configCheckOnly = false;
// Set while orvaneInit loads: the start-up load in the parent, before the
// serving processes fork, is the one that may make the shared segment.
bool initialising = false;
// Written by a load under configMutex, read by the change check without it.
std::atomic<int64_t> configLastModTime{0};

// Load failures also go to the web server's console, one line each.
void tellConsole(FILE* console, const std::string& line) {
    std::fprintf(console, "%s\n", line.c_str());
    std::fflush(console);
}

// The old mutex is destroyed first, so no other thread may hold or wait for it at that time. If
// creation fails, the variable is left null.
bool replaceMutex(Mutex*& mutex) {
    if (mutex) mutexDestroy(mutex);
    mutex = mutexCreate();
    return mutex != nullptr;
}

bool fileModTime(const char* path, int64_t* modTime) {
    struct stat info;
    // On failure modTime keeps the caller's value; orvaneCheckConfig relies on this for its -1.
    if (stat(path, &info) != 0) return false;
    *modTime = static_cast<int64_t>(info.st_mtime);
    return true;
}

}  // namespace

// May run again with the same or another file, but not while requests are being served, because it
// replaces the mutexes they lock. The mutexes come before the load, since orvaneUpdateConfig locks
// configMutex at once.
int orvaneInit(const OrvaneInitArgs* args) {
    OV_LOG_DEBUG("ov_common: orvaneInit: Initializing Orvane Plug-in");
    if (!args || !args->configFilename) {
        OV_LOG_ERROR("ov_common: orvaneInit: no configuration filename specified");
        return OV_NO_SERVER;
    }
    try {
        // A different file is always read, whatever its time stamp.
        if (configFilename != args->configFilename) configLastModTime = 0;
        configFilename = args->configFilename;
    } catch (const std::bad_alloc&) {
        OV_LOG_ERROR("ov_common: orvaneInit: strdup() of config file failed");
        return OV_FAILED;
    }
    configCheckOnly = args->configCheckOnly != 0;
    // As long as the initial log is still in use, a configuration test raises its level to at
    // least LOG_WARNING; a higher level stays as it is.
    if (configCheckOnly && ovLog.load() == &initialLog && initialLog.level < LOG_WARNING)
        initialLog.level = LOG_WARNING;
    if (!replaceMutex(configMutex)) {
        OV_LOG_ERROR("ov_common: orvaneInit: Failed to create the config mutex");
        return OV_OS_ERROR;
    }
    if (!replaceMutex(logMutex)) {
        OV_LOG_ERROR("ov_common: orvaneInit: Failed to create the log mutex");
        return OV_OS_ERROR;
    }
    if (!replaceMutex(reqMetricsMutex)) {
        OV_LOG_ERROR("ov_common: orvaneInit: Failed to create the reqMetrics mutex");
        return OV_OS_ERROR;
    }
    // The flag covers just this load: orvaneUpdateConfig hands it to the shared state and the
    // server states, and does not call healthCheckFollow while it is set.
    initialising = true;
    const int rc = orvaneUpdateConfig();
    initialising = false;
    if (rc != OV_OK) {
        OV_LOG_ERROR("ov_common: orvaneInit: Failed to load the config file");
        return rc;
    }
    if (!configCheckOnly) osLogSysInfo(ovLog, args->webServerDescription);
    return OV_OK;
}

// Loads the file when needed and makes the result current. Each failure return comes before the
// swap, so ovConfig is then unchanged and requests go on with the configuration they had.
int orvaneUpdateConfig() {
    OV_LOG_DEBUG("ov_common: orvaneUpdateConfig: begin updating configuration");
    // Held for the whole load. When several requests notice the same change, the first one loads
    // and the others wait here, then find the time stamp already stored and return without
    // parsing.
    MutexGuard guard(configMutex);
    const char* file = configFilename.c_str();

    int64_t modTime = 0;
    if (!fileModTime(file, &modTime)) {
        OV_LOG_ERROR("ov_common: orvaneUpdateConfig: Failed to stat plugin config file: %s", file);
        tellConsole(stderr, std::string("ov_common: orvaneUpdateConfig: Failed to stat plugin config file: ") + file);
        tellConsole(stdout,
                    std::string("ov_common: orvaneUpdateConfig: Failed to stat plugin config file for ") + file);
        return OV_FAILED;
    }
    // The time stamp alone does not decide: while no configuration is loaded, the same file is
    // parsed again on each call. With one loaded, a file that moved from time 100 to 200 and
    // failed to parse is left alone until its time changes again.
    if (modTime == configLastModTime && ovConfig) {
        OV_LOG_DEBUG("ov_common: orvaneUpdateConfig: plug-in config not modified");
        return OV_OK;
    }
    if (modTime != configLastModTime) {
        // Stored before parsing: a broken file is reported once per change.
        OV_LOG_DEBUG("ov_common: orvaneUpdateConfig: Setting the last mod time");
        configLastModTime = modTime;
    }

    Config* oldConfig = ovConfig;
    ConfigParser* parser = configParserCreate(file);
    configParserSetKeepLog(parser, configCheckOnly ? 1 : 0);
    if (!parser) {
        OV_LOG_ERROR("ov_common: orvaneUpdateConfig: Failed to create the parser object for %s", file);
        const std::string line =
            std::string("ov_common: orvaneUpdateConfig: Failed parsing the plugin config file for ") + file;
        tellConsole(stderr, line);
        tellConsole(stdout, line);
        return OV_FAILED;
    }
    if (!configParserParse(parser)) {
        int status = configParserGetStatus(parser);
        // A failed parse must not be returned as OV_OK, or orvaneInit would take the load as done.
        if (status == OV_OK) status = OV_NO_SERVER;
        OV_LOG_ERROR("ov_common: orvaneUpdateConfig: Failed parsing plugin config file:");
        tellConsole(stderr, "ov_common: orvaneUpdateConfig: Failed parsing the plugin config file");
        tellConsole(stdout, "ov_common: orvaneUpdateConfig: Failed parsing the plugin config file");
        configParserDestroy(parser, 1);
        if (!configCheckOnly)
            statusNoteLoadFailed(file, static_cast<int64_t>(std::time(nullptr)),
                                 "the file did not load (status " + std::to_string(status) + "); see the plug-in log");
        return status;
    }
    Config* loaded = configParserGetConfig(parser);
    // The 0 differs from the failure path's 1 because the configuration has been taken out and
    // must outlive the parser.
    configParserDestroy(parser, 0);
    if (!configCheckOnly) {
        // Bound before it is published: no request sees a server half-way.
        sharedStateBindConfig(loaded, initialising);
        // Takes the old configuration as well, so it has to run before oldConfig may be destroyed
        // below.
        serverStatesOnLoad(loaded, oldConfig, initialising);
        loaded->loadedAt = static_cast<int64_t>(std::time(nullptr));
        statusNoteLoaded(file, loaded->loadedAt);
    }
    ovConfig = loaded;
    // Runs for reloads only; the start-up load and a configuration test leave it out.
    if (!configCheckOnly && !initialising) healthCheckFollow(loaded);

    if (oldConfig) {
        OV_LOG_DEBUG("ov_common: orvaneUpdateConfig: Setting old config to dead");
        // Marked dead only after the swap, when orvaneGetConfig can no longer hand it out, so its
        // count can only fall. With two requests still on it the count is 2, and the second
        // orvaneReleaseConfig destroys it; with none it goes right here.
        configSetDead(oldConfig, 1);
        if (configGetReferenceCount(oldConfig) == 0) {
            OV_LOG_DEBUG("ov_common: orvaneUpdateConfig: Destroying old config");
            configDestroy(oldConfig);
        }
    }
    const Log* log = ovLog.load();
    RequestHandlerFunc handler = esiInitialize(ovConfig, static_cast<int>(log ? log->level : LOG_ERROR));
    // If esiInitialize gives no handler, the plain one is put back, so that a handler from an
    // earlier load does not stay.
    requestHandler = handler ? handler : orvaneRequestHandler;
    OV_LOG_DEBUG("ov_common: orvaneUpdateConfig: Updated configuration");
    return OV_OK;
}

// Answers 1 when a reload is due and loads nothing itself. It takes no lock, so requests do not
// queue here; orvaneUpdateConfig compares the time stamps again under configMutex.
int orvaneCheckConfig(RequestInfo* info, Config* config) {
    if (!config) return 0;
    const int32_t interval = configGetRefreshInterval(config);
    if (interval == -1) {
        OV_LOG_DEBUG("ov_common:orvaneCheckConfig: Config refresh disabled");
        return 0;
    }
    // Without request information the time is 0, so a next stat time of 0 or later is not passed
    // and the file is not examined.
    const int64_t now = info ? info->time : 0;
    const int64_t nextStat = configGetNextStatTime(config);
    OV_LOG_DEBUG("ov_common: orvaneCheckConfig: Current time is %d, next stat time is %d", static_cast<int>(now),
                 static_cast<int>(nextStat));
    // Limits the stat calls to about one per interval. With an interval of 60 and a look at time
    // 1000, the next stat time is 1060: a request at 1060 still skips the file, one at 1061
    // examines it.
    if (nextStat < now) {
        // A file that cannot be examined counts as changed: the reload then
        // reports why, and the current configuration stays.
        int64_t modTime = -1;
        fileModTime(configFilename.c_str(), &modTime);
        OV_LOG_DEBUG("ov_common: orvaneCheckConfig: Latest config time is %d, lastModTime is %d",
                     static_cast<int>(modTime), static_cast<int>(configLastModTime.load()));
        if (modTime != configLastModTime) {
            OV_LOG_DEBUG("ov_common: orvaneConfigCheckConfig: New config detected");
            return 1;
        }
        configSetNextStatTime(config, now);  // adds the interval
    }
    return 0;
}

// The count is raised under the same mutex that guards the swap, so the configuration cannot be
// destroyed between reading the pointer and counting it. Each non-null result needs one
// orvaneReleaseConfig; null means that nothing is loaded.
Config* orvaneGetConfig() {
    MutexGuard guard(configMutex);
    if (ovConfig) configIncReferenceCount(ovConfig);
    return ovConfig;
}

int orvaneReleaseConfig(Config* config) {
    if (!config) return 1;
    MutexGuard guard(configMutex);
    configDecReferenceCount(config);
    // A count of 0 is not enough to destroy a configuration: the current one has no users between
    // requests and must stay. Only one that a reload has marked dead goes with its last user.
    if (configIsDead(config)) {
        OV_LOG_DEBUG("ov_common: orvaneReleaseConfig: Dead config detected");
        if (configGetReferenceCount(config) == 0) {
            OV_LOG_DEBUG("ov_common: orvaneReleaseConfig: Destroying config");
            configDestroy(config);
        }
    }
    return 1;
}

// Returns 1 with the path in buffer, or 0. A path that does not fit leaves the buffer untouched,
// while a file that cannot be examined leaves it as an empty string.
int orvaneGetConfigFilename(char* buffer, size_t size) {
    const char* home = std::getenv("ORV_HOME");
    const char* file = std::getenv("ORV_PLUGIN_CONFIG_FILE");
    std::string name;
    // A variable that is set but empty counts as not set, here and for ORV_HOME.
    if (file && *file) {
        name = file;
    } else {
        name = (home && *home) ? home : "/opt/Keldon/Orvane/Plugins";
        name += "/config/cells/plugin-cfg.xml";
    }
    // The terminating zero counts: a path of 40 characters needs a size of at least 41.
    const size_t needed = name.size() + 1;
    if (!buffer || needed > size) {
        OV_LOG_ERROR("ov_common: orvaneGetConfigFilename: Config file path too long: %d for confFile: %d",
                     static_cast<int>(needed), static_cast<int>(size));
        return 0;
    }
    std::memcpy(buffer, name.c_str(), needed);
    struct stat info;
    if (stat(buffer, &info) != 0) {
        if (logEnabled(ovLog, LOG_ERROR)) {
            logError(ovLog, "ov_common: orvaneInit: Failed to stat file %s. ", buffer);
            logError(ovLog, "   If the plugin-cfg.xml file is not located at %s", buffer);
            logError(ovLog,
                     "   set the ORV_PLUGIN_CONFIG_FILE environment variable to the correct plugin-cfg.xml file");
        }
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}
