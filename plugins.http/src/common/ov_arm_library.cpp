// Loading the ARM agent and binding its entry points.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ov_arm.h"
#include "ov_log.h"

// Finds the ARM agent at run time and fills one global pointer for each entry point in the table
// below. loadArmLibrary is the way in: under loadMutex it updates the environment variable, opens
// the library and looks up every symbol into a local array, which goes to bindAll only when no
// address is missing. After a failed load the pointers are therefore all still null, and after a
// good one all are set, so a caller that finds one of them set can count on the others.
arm_register_application_fn r_arm_register_application = nullptr;
arm_destroy_application_fn r_arm_destroy_application = nullptr;
arm_start_application_fn r_arm_start_application = nullptr;
arm_register_transaction_fn r_arm_register_transaction = nullptr;
arm_start_transaction_fn r_arm_start_transaction = nullptr;
arm_stop_transaction_fn r_arm_stop_transaction = nullptr;
arm_update_transaction_fn r_arm_update_transaction = nullptr;
arm_discard_transaction_fn r_arm_discard_transaction = nullptr;
arm_block_transaction_fn r_arm_block_transaction = nullptr;
arm_unblock_transaction_fn r_arm_unblock_transaction = nullptr;
arm_bind_thread_fn r_arm_bind_thread = nullptr;
arm_unbind_thread_fn r_arm_unbind_thread = nullptr;
arm_report_transaction_fn r_arm_report_transaction = nullptr;
arm_generate_correlator_fn r_arm_generate_correlator = nullptr;
arm_get_correlator_length_fn r_arm_get_correlator_length = nullptr;
arm_get_correlator_flags_fn r_arm_get_correlator_flags = nullptr;
arm_get_arrival_time_fn r_arm_get_arrival_time = nullptr;
arm_get_error_message_fn r_arm_get_error_message = nullptr;
arm_is_charset_supported_fn r_arm_is_charset_supported = nullptr;

namespace {

constexpr const char* ARM_LIBRARY = "libarm4.so";
constexpr const char* LIBRARY_PATH_SUFFIX = "/usr/lib:/lib";

// The entry points in the order they are checked, with the message that
// names a missing one.
struct EntryPoint {
    const char* symbol;
    const char* missing;
};

// The position in this table is the only link between a symbol and its pointer: bindAll takes the
// addresses by index. A new entry point needs a row here and a bind call at the same place there.
const EntryPoint ENTRY_POINTS[] = {
    {"arm_register_application", "ov_arm: loadArmLibrary: r_arm_register_application function undefined"},
    {"arm_destroy_application", "ov_arm: loadArmLibrary: r_arm_destroy_application function undefined"},
    {"arm_start_application", "ov_arm: loadArmLibrary: r_arm_start_application function undefined"},
    {"arm_register_transaction", "ov_arm: loadArmLibrary: r_arm_register_transaction function undefined"},
    {"arm_start_transaction", "ov_arm: loadArmLibrary: r_arm_start_transaction function undefined"},
    {"arm_stop_transaction", "ov_arm: loadArmLibrary: r_arm_stop_transaction function undefined"},
    {"arm_update_transaction", "ov_arm: loadArmLibrary: r_arm_update_transaction function undefined"},
    {"arm_discard_transaction", "ov_arm: loadArmLibrary: r_arm_discard_transaction function undefined"},
    {"arm_block_transaction", "ov_arm: loadArmLibrary: r_arm_block_transaction function undefined"},
    {"arm_unblock_transaction", "ov_arm: loadArmLibrary: r_arm_unblock_transaction function undefined"},
    {"arm_bind_thread", "ov_arm: loadArmLibrary: r_arm_bind_thread function undefined"},
    {"arm_unbind_thread", "ov_arm: loadArmLibrary: r_arm_unbind_thread function undefined"},
    {"arm_report_transaction", "ov_arm: loadArmLibrary: r_arm_report_transaction function undefined"},
    {"arm_generate_correlator", "ov_arm: loadArmLibrary: r_arm_generate_correlator function undefined"},
    {"arm_get_correlator_length", "ov_arm: loadArmLibrary: r_arm_get_correlator_length function undefined"},
    {"arm_get_correlator_flags", "ov_arm: loadArmLibrary: r_arm_get_correlator_flags  function undefined"},
    {"arm_get_arrival_time", "ov_arm: loadArmLibrary: r_arm_get_arrival_time function undefined"},
    {"arm_get_error_message", "ov_arm: loadArmLibrary: r_arm_get_error_message function undefined"},
    {"arm_is_charset_supported", "ov_arm: loadArmLibrary: r_arm_is_charset_supported function undefined"},
};
constexpr size_t ENTRY_POINT_COUNT = sizeof ENTRY_POINTS / sizeof ENTRY_POINTS[0];

// F is deduced from the pointer passed in, so each call casts to that pointer's own type. The cast
// accepts any address, which means the compiler cannot notice one that belongs to another entry
// point.
template <class F>
void bind(F& pointer, void* address) {
    pointer = reinterpret_cast<F>(address);
}

// Request threads call through the pointers without a lock, so they are
// written once: by the first load that finds every entry point, before any
// configuration with ARM enabled is published.
void bindAll(void* const (&addresses)[ENTRY_POINT_COUNT]) {
    // The index advances once per call, so the calls must stay in table order: addresses[0] is
    // arm_register_application, addresses[1] arm_destroy_application. Two swapped lines would
    // still compile and would call the wrong function with the wrong arguments.
    size_t i = 0;
    bind(r_arm_register_application, addresses[i++]);
    bind(r_arm_destroy_application, addresses[i++]);
    bind(r_arm_start_application, addresses[i++]);
    bind(r_arm_register_transaction, addresses[i++]);
    bind(r_arm_start_transaction, addresses[i++]);
    bind(r_arm_stop_transaction, addresses[i++]);
    bind(r_arm_update_transaction, addresses[i++]);
    bind(r_arm_discard_transaction, addresses[i++]);
    bind(r_arm_block_transaction, addresses[i++]);
    bind(r_arm_unblock_transaction, addresses[i++]);
    bind(r_arm_bind_thread, addresses[i++]);
    bind(r_arm_unbind_thread, addresses[i++]);
    bind(r_arm_report_transaction, addresses[i++]);
    bind(r_arm_generate_correlator, addresses[i++]);
    bind(r_arm_get_correlator_length, addresses[i++]);
    bind(r_arm_get_correlator_flags, addresses[i++]);
    bind(r_arm_get_arrival_time, addresses[i++]);
    bind(r_arm_get_error_message, addresses[i++]);
    bind(r_arm_is_charset_supported, addresses[i++]);
}

std::mutex loadMutex;
// Set only after bindAll has run, so a failed attempt leaves it false and the next call tries the
// whole load again.
bool loaded = false;  // guarded by loadMutex

}  // namespace

int loadArmLibrary() {
    OV_LOG_TRACE("lib_arm: loadArmLibrary: In load armlibrary");
    // Held to the end, so that two threads cannot both bind, and a second caller waits and then
    // finds loaded set.
    std::lock_guard<std::mutex> guard(loadMutex);
    if (loaded) return 1;
    armUpdateOSLibpath();
    // The name has no slash, so dlopen looks for it along the loader's search path. RTLD_LAZY puts
    // off resolving the agent's own function references until they are first used, and RTLD_GLOBAL
    // offers its symbols to libraries loaded later.
    void* library = dlopen(ARM_LIBRARY, RTLD_LAZY | RTLD_GLOBAL);
    if (!library) {
        OV_LOG_ERROR("lib_arm: loadArmLibrary: Failed to load arm library");
        return 0;
    }
    // Collected here first: writing straight into the global pointers would leave some of them set
    // when a later symbol is missing.
    void* addresses[ENTRY_POINT_COUNT];
    for (size_t i = 0; i < ENTRY_POINT_COUNT; ++i) addresses[i] = dlsym(library, ENTRY_POINTS[i].symbol);
    for (size_t i = 0; i < ENTRY_POINT_COUNT; ++i) {
        if (!addresses[i]) {
            // Only the first missing symbol in table order is logged, since the load ends there.
            OV_LOG_ERROR("%s", ENTRY_POINTS[i].missing);
            return 0;
        }
    }
    bindAll(addresses);
    loaded = true;
    OV_LOG_DEBUG("lib_arm: loadArmLibrary: arm library loaded successfully");
    return 1;
}

namespace {

// The size test comes first because the subtraction is unsigned and would wrap around for a text
// shorter than the suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Every reload that turns ARM on comes here again: the directories are
// added once, so that the variable does not grow with each reload, and
// setenv keeps its own copy, so that no text is lost to putenv.
void armUpdateOSLibpath() {
    const char* current = std::getenv("LD_LIBRARY");
    // Copied before setenv runs, since that call may invalidate the text getenv returned;
    // afterwards current is only compared with null.
    std::string value = current ? current : "";
    // The colon makes the match start at a whole directory: "/opt/usr/lib:/lib" ends with the
    // suffix too, but its first directory is /opt/usr/lib, so the suffix is still added.
    if (current && (value == LIBRARY_PATH_SUFFIX || endsWith(value, std::string(":") + LIBRARY_PATH_SUFFIX))) return;
    // An unset variable becomes "/usr/lib:/lib", and "/opt/a" becomes "/opt/a:/usr/lib:/lib",
    // which the test above recognises the next time.
    value = current ? value + ":" + LIBRARY_PATH_SUFFIX : LIBRARY_PATH_SUFFIX;
    if (setenv("LD_LIBRARY", value.c_str(), 1) == 0) return;
    if (current)
        OV_LOG_ERROR("ov_arm: updateOSLibpath: Setting the LD_LIBRARY for arm failed, could not append /usr/lib.");
    else
        OV_LOG_ERROR("ov_arm: updateOSLibpath: Setting the LD_LIBRARY for arm failed.");
}
