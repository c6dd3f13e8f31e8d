/*
 * Keeps the list of loaded modules and calls their hooks and content handlers. loadModule maps a
 * shared object, checks its module record, gives it an index and creates its configurations; a
 * cleanup on the configuration pool takes it off the list again. The index is the module's place
 * in the configuration vectors, which the two extern "C" functions read and write. The hook
 * runners walk the list through moduleAt, newest first, without a lock, so it must not change
 * while requests are served.
 */
#include "ap13_modules.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "ap13_log.h"

namespace ap13 {

namespace {

// In load order; hooks walk it backwards.  A plain object rather than a
// function's static: every hook of every request reads it.
std::vector<module*> loadedModules;

std::vector<module*>& active() { return loadedModules; }

// Runs as a pool cleanup. Cleanups run last registered first, so modules leave in reverse load
// order and the indexes of the rest stay without gaps. The shared object stays mapped and its
// record may be loaded again, hence the reset of index and link.
void detachModule(void* data) {
    auto* m = static_cast<module*>(data);
    for (module* other : active())
        if (other != m && other->remove_module) other->remove_module(m);
    auto& list = active();
    list.erase(std::remove(list.begin(), list.end(), m), list.end());
    m->module_index = -1;
    m->next = nullptr;
}

// The media type of a handler name or Content-Type: without parameters and
// trailing blanks.  Compared without regard to case.
std::string_view bareType(const char* type) {
    // "text/html; charset=utf-8" gives "text/html". The result points into `type` and lives no
    // longer than it.
    std::string_view t(type);
    t = t.substr(0, t.find(';'));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

// The view need not end in a NUL, so the lengths are compared first and the comparison is bounded.
bool sameNoCase(const char* pattern, std::string_view type) {
    return std::strlen(pattern) == type.size() && strncasecmp(pattern, type.data(), type.size()) == 0;
}

bool wildcardMatches(const char* pattern, std::string_view type) {
    if (std::strcmp(pattern, "*/*") == 0) return true;
    size_t plen = std::strlen(pattern);
    if (plen < 2 || pattern[plen - 1] != '*' || pattern[plen - 2] != '/') return false;
    size_t slash = type.find('/');
    return slash != std::string_view::npos && slash + 1 == plen - 1 && strncasecmp(pattern, type.data(), slash + 1) == 0;
}

bool isWildcard(const char* pattern) {
    size_t plen = std::strlen(pattern);
    return plen >= 2 && pattern[plen - 1] == '*';
}

}  // namespace

// Returns false with `error` set, and the list unchanged, when the module cannot be taken.
bool loadModule(pool* pconf, server_rec* s, const std::string& name, const std::string& path, std::string& error) {
    if (static_cast<int>(active().size()) >= maxModules) {
        error = "too many modules loaded";
        return false;
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a request;
    // RTLD_LOCAL keeps one module's symbols from resolving another's.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = "Cannot load " + path + " into server: " + (why ? why : "unknown error");
        return false;
    }
    // Clears any earlier error, so that the text fetched below belongs to dlsym.
    dlerror();
    auto* m = static_cast<module*>(dlsym(handle, name.c_str()));
    if (!m) {
        const char* why = dlerror();
        error = "Can't locate API module structure `" + name + "' in file " + path + ": " +
                (why ? why : "symbol not found");
        return false;
    }
    if (m->version != MODULE_MAGIC_NUMBER_MAJOR) {
        error = "API module structure `" + name + "' in file " + path +
                " is garbled - perhaps this is not an Apache module DSO?";
        return false;
    }
    // Opening the same file twice yields the same mapping, so a repeated load shows up as the same
    // record address.
    if (std::find(active().begin(), active().end(), m) != active().end()) {
        error = "module " + name + " is already loaded";
        return false;
    }
    if (m->magic != MODULE_MAGIC_COOKIE_EAPI) {
        error = "module `" + name + "' in file " + path + " was not built for the EAPI interface";
        return false;
    }
    // Must be set before the configurations are stored below, because ap_set_module_config ignores
    // a module with a negative index.
    m->module_index = static_cast<int>(active().size());
    m->dynamic_load_handle = handle;
    m->next = active().empty() ? nullptr : active().back();
    active().push_back(m);
    ap_register_cleanup(pconf, m, detachModule, ap_null_cleanup);
    if (m->create_server_config) ap_set_module_config(s->module_config, m, m->create_server_config(pconf, s));
    if (m->create_dir_config) ap_set_module_config(s->lookup_defaults, m, m->create_dir_config(pconf, nullptr));
    // The new module is already on the list, so its own add_module is called too; detachModule, by
    // contrast, leaves out the module that goes.
    for (module* other : active())
        if (other->add_module) other->add_module(m);
    return true;
}

int moduleCount() { return static_cast<int>(active().size()); }

// With three modules loaded, 0 gives the third and 2 the first. `i` must be below moduleCount();
// it is not checked.
module* moduleAt(int i) { return active()[active().size() - 1 - static_cast<size_t>(i)]; }

// Case is ignored, and when two modules share a name the one loaded last wins. `owner` is written
// only on success.
const command_rec* findModuleCommand(const char* name, module** owner) {
    for (int i = 0; i < moduleCount(); ++i) {
        module* m = moduleAt(i);
        for (const command_rec* c = m->cmds; c && c->name; ++c) {
            if (strcasecmp(c->name, name) == 0) {
                *owner = m;
                return c;
            }
        }
    }
    return nullptr;
}

namespace {

void runServerHook(server_rec* s, pool* p, void (*module::*hook)(server_rec*, pool*)) {
    for (int i = 0; i < moduleCount(); ++i)
        if (auto fn = moduleAt(i)->*hook) fn(s, p);
}

void runConnectionHook(conn_rec* c, void (*module::*hook)(conn_rec*)) {
    for (int i = 0; i < moduleCount(); ++i)
        if (auto fn = moduleAt(i)->*hook) fn(c);
}

}  // namespace

void runInitializers(server_rec* s, pool* p) { runServerHook(s, p, &module::init); }

void runChildInit(server_rec* s, pool* p) { runServerHook(s, p, &module::child_init); }

void runChildExit(server_rec* s, pool* p) { runServerHook(s, p, &module::child_exit); }

void runNewConnection(conn_rec* c) { runConnectionHook(c, &module::new_connection); }

void runCloseConnection(conn_rec* c) { runConnectionHook(c, &module::close_connection); }

int runFirst(request_rec* r, int (*module::*hook)(request_rec*)) {
    for (int i = 0; i < moduleCount(); ++i) {
        auto fn = moduleAt(i)->*hook;
        if (!fn) continue;
        int rc = fn(r);
        if (rc != DECLINED) return rc;
    }
    return DECLINED;
}

// OK even when every module declined, unlike runFirst.
int runAll(request_rec* r, int (*module::*hook)(request_rec*)) {
    for (int i = 0; i < moduleCount(); ++i) {
        auto fn = moduleAt(i)->*hook;
        if (!fn) continue;
        int rc = fn(r);
        if (rc != OK && rc != DECLINED) return rc;
    }
    return OK;
}

int invokeModuleHandlers(request_rec* r) {
    std::string_view type = bareType(r->handler ? r->handler : r->content_type ? r->content_type : "text/plain");
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < moduleCount(); ++i) {
            for (const handler_rec* h = moduleAt(i)->handlers; h && h->content_type; ++h) {
                bool match = pass == 0 ? !isWildcard(h->content_type) && sameNoCase(h->content_type, type)
                                       : isWildcard(h->content_type) && wildcardMatches(h->content_type, type);
                if (!match || !h->handler) continue;
                int rc = h->handler(r);
                if (rc != DECLINED) return rc;
            }
        }
    }
    return DECLINED;
}

}  // namespace ap13

extern "C" {

// Null for a module that is not loaded, whose index is negative, as well as for a slot holding
// null.
void* ap_get_module_config(void* conf_vector, module* m) {
    if (!conf_vector || !m || m->module_index < 0 || m->module_index >= ap13::maxModules) return nullptr;
    return static_cast<void**>(conf_vector)[m->module_index];
}

void ap_set_module_config(void* conf_vector, module* m, void* val) {
    if (conf_vector && m && m->module_index >= 0 && m->module_index < ap13::maxModules)
        static_cast<void**>(conf_vector)[m->module_index] = val;
}

}  // extern "C"
