// The configuration loader on any file: the XML tokenizer, the element
// handlers and the checks that follow them.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "ov_config.h"
#include "ov_config_parser.h"

// Host names in the inputs are looked up by the loader: only numeric
// addresses resolve here, so that no input waits on a name server.  (The
// program's own definition is the one the loader's call reaches.)
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    static thread_local addrinfo numericHints;
    numericHints = hints ? *hints : addrinfo{};
    numericHints.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto numeric = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && std::strcmp(node, "localhost") == 0) node = "127.0.0.1";
    return numeric ? numeric(node, service, &numericHints, result) : EAI_FAIL;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silenceLog();
    // The loader reads a file by name: an anonymous one in memory.
    const int fd = memfd_create("plugin-cfg.xml", 0);
    if (fd < 0) return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (ConfigParser* loader = configParserCreate(path.c_str())) {
            configParserSetKeepLog(loader, 1);
            const bool loaded = configParserParse(loader) == 1;
            Config* config = loaded ? configParserGetConfig(loader) : nullptr;
            configParserDestroy(loader, loaded ? 0 : 1);
            configDestroy(config);
        }
    }
    close(fd);
    return 0;
}
