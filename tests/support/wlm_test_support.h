// For the core's tests of workload-management libraries: a configuration
// naming a library, and the scripted library (wlm_scripted_library.h)
// reached through the handle the plug-in loads.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backend_config.h"
#include "wlm_scripted_library.h"

// backendConfigXml with a WLMLibrary property naming library.
inline std::string wlmConfigXml(const std::string& library, const std::vector<ServerDef>& servers) {
    std::string xml = backendConfigXml(servers);
    const size_t afterConfig = xml.find('\n') + 1;
    xml.insert(afterConfig, "<Property Name=\"WLMLibrary\" Value=\"" + library + "\"/>\n");
    return xml;
}

class ScriptedWlm {
public:
    explicit ScriptedWlm(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_GLOBAL)) {
        if (!handle_) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
        setInitResult_ = find<WlmScriptSetInitResultFunc>("wlmScriptSetInitResult");
        setAnswer_ = find<WlmScriptSetAnswerFunc>("wlmScriptSetAnswer");
        setDestination_ = find<WlmScriptSetDestinationFunc>("wlmScriptSetDestination");
        getSeen_ = find<WlmScriptGetSeenFunc>("wlmScriptGetSeen");
    }
    // The plug-in keeps the library loaded; so does the test.
    ScriptedWlm(const ScriptedWlm&) = delete;
    ScriptedWlm& operator=(const ScriptedWlm&) = delete;

    void initResult(int32_t result) { setInitResult_(result); }
    void answer(int32_t result, int32_t count) { setAnswer_(result, count); }
    void destination(int32_t index, const char* host, int32_t port, int32_t protocol = 1) {
        setDestination_(index, host, port, protocol);
    }
    WlmScriptSeen seen() {
        WlmScriptSeen seen{};
        getSeen_(&seen);
        return seen;
    }

private:
    template <class F>
    F find(const char* name) {
        auto* function = reinterpret_cast<F>(dlsym(handle_, name));
        if (!function) throw std::runtime_error(std::string("no ") + name);
        return function;
    }

    void* handle_;
    WlmScriptSetInitResultFunc setInitResult_;
    WlmScriptSetAnswerFunc setAnswer_;
    WlmScriptSetDestinationFunc setDestination_;
    WlmScriptGetSeenFunc getSeen_;
};
