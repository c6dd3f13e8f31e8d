// The TLS kit's key-database and stash-file readers on any bytes, through
// the kit's entry points as the plug-in reaches them: the input as a key
// database opened with a password, and as a stash file holding it.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_target.h"
#include "kst_kit_client.h"

namespace {

// An environment with these file attributes, initialised (the files are
// read then) and closed again.
void initialiseWith(const ksttest::Kit& kit, int fileAttribute, const std::string& path, const char* password) {
    KstHandle environment = nullptr;
    if (kit.environment_open(&environment) != KST_OK || !environment) return;
    kit.set_buffer(environment, fileAttribute, path.c_str(), 0);
    if (fileAttribute == KST_KEYRING_STASH_FILE) kit.set_buffer(environment, KST_KEYRING_FILE, path.c_str(), 0);
    if (password) kit.set_buffer(environment, KST_KEYRING_PW, password, 0);
    kit.environment_init(environment);
    kit.environment_close(&environment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ksttest::Kit kit;
    if (!kit.ok()) return 0;
    // A file of its own for the input, readable by its owner only, as the
    // kit wants a stash file.
    const int fd = memfd_create("keyring", 0);
    if (fd < 0) return 0;
    if (fchmod(fd, 0600) == 0 && write(fd, data, size) == static_cast<ssize_t>(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        initialiseWith(kit, KST_KEYRING_FILE, path, "fuzz");
        initialiseWith(kit, KST_KEYRING_STASH_FILE, path, nullptr);
    }
    close(fd);
    return 0;
}
