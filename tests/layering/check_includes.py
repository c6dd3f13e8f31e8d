#!/usr/bin/env python3
"""Checks that every source file includes only what its layer may use.

    check_includes.py ROOT

Each #include "name" is resolved the way the build finds it (the including
file's folder first, then the project's folders) and the folder it lands in
gives its layer.  Exit status 0 when every include follows the arrows below,
1 with one line per offending include otherwise.
"""

import os
import re
import sys

# Folders of the project, most specific first, and the layer of each.
FOLDERS = [
    ("plugins.http/src/lib", "lib"),
    ("plugins.http/src/common/esi", "esi"),
    ("plugins.http/src/common", "core"),
    ("plugins.http/src/cfgtool", "cfgtool"),
    ("plugins.http/src/apache24", "adapter24"),
    ("plugins.http/src/apache", "adapter"),
    ("platform/ap13/include", "host-api"),
    ("platform/ap13/src", "host"),
    ("platform/http1", "http1"),
    ("platform/kst", "kst"),
    ("platform/arm4", "arm4"),
    ("platform/wlm", "wlm"),
    ("tools", "tools"),
    ("harness", "harness"),
    ("tests/support", "test-support"),
    ("tests/modules", "test-modules"),
    ("tests/lib", "lib-tests"),
    ("tests/esi", "esi-tests"),
    ("tests/platform", "platform-tests"),
    ("tests/fuzz", "fuzz-tests"),
    ("tests", "tests"),
    ("bench", "bench"),
]

# The foundation lives in common/ but belongs to every layer.
FOUNDATION = {
    "plugins.http/src/common/" + name
    for name in ("ov_list.h", "ov_list.cpp", "ov_log.h", "ov_log.cpp", "ov_os.h", "ov_os.cpp",
                 "ov_result.h", "ov_version.h")
}

# Headers of the plug-in that other programs build against: the record
# layout a workload-management library shares with the core, and what the
# plug-in expects of the TLS kit and of the ARM agent it loads.
CONTRACTS = {
    "plugins.http/src/common/ov_wlm_library.h": "wlm-contract",
    "plugins.http/src/lib/lib_kst_interface.h": "kst-contract",
    "plugins.http/src/common/ov_arm_types.h": "arm-contract",
}

# What the web-server adapters share: it sees the plug-in, no web server.
ADAPTER_COMMON = {"plugins.http/src/apache/as_adapter_common.h", "plugins.http/src/apache/as_adapter_common.cpp"}

PLUGIN = {"lib", "foundation", "esi", "core", "wlm-contract", "kst-contract", "arm-contract"}

# What each layer may include.  Apache 2.4's headers count as "host-system".
ALLOWED = {
    "lib": {"lib", "foundation", "kst-contract"},
    "foundation": {"lib", "foundation"},
    "esi": {"esi", "lib", "foundation", "kst-contract"},
    "core": {"core", "esi", "lib", "foundation", "wlm-contract", "kst-contract", "arm-contract"},
    "wlm-contract": set(),
    "kst-contract": set(),
    "arm-contract": set(),
    # The operators' command stands on the core, beside the adapters.
    "cfgtool": PLUGIN | {"cfgtool"},
    "adapter": PLUGIN | {"adapter", "adapter-common", "host-api", "host-system"},
    "adapter24": PLUGIN | {"adapter24", "adapter-common", "host-system"},
    "adapter-common": PLUGIN | {"adapter-common"},
    "host-api": {"host-api"},
    "host": {"host", "host-api", "http1"},
    "http1": {"http1"},
    "kst": {"kst", "kst-contract"},
    "arm4": {"arm4", "arm-contract"},
    "wlm": {"wlm", "wlm-contract"},
    "tools": {"tools", "host-api", "http1"},
    "harness": PLUGIN | {"harness"},
    "test-support": PLUGIN | {"harness", "test-support", "http1", "host-api"},
    "test-modules": {"test-modules", "host-api"},
    "lib-tests": {"lib", "foundation", "kst-contract", "harness", "test-support"},
    "esi-tests": {"esi", "lib", "foundation", "test-support"},
    "fuzz-tests": PLUGIN | {"test-support", "http1", "wlm", "tests", "fuzz-tests"},
    "platform-tests": {"kst", "arm4", "wlm", "wlm-contract", "kst-contract", "arm-contract", "test-support", "http1"},
    "tests": PLUGIN | {"harness", "test-support", "http1", "host-api", "tests"},
    "bench": PLUGIN | {"harness", "bench"},
}

# Only the host adapter may name the host's callback table.
CALLBACK_TABLE = re.compile(r"\bov_callbacks\b")
CALLBACK_TABLE_OWNERS = {"adapter", "adapter24"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
HOST_SYSTEM = re.compile(r"^(apache2/|apr-1(\.0)?/|httpd\.h$|http_[a-z_]+\.h$|apr_[a-z_]+\.h$|ap_[a-z_]+\.h$)")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
SKIPPED_DIRS = {".git"}


def layer_of(path):
    """The layer of a path relative to the root, or None outside the project."""
    if path in FOUNDATION:
        return "foundation"
    if path in CONTRACTS:
        return CONTRACTS[path]
    if path in ADAPTER_COMMON:
        return "adapter-common"
    for folder, layer in FOLDERS:
        if path == folder or path.startswith(folder + "/"):
            return layer
    return None


def source_files(root):
    for folder, _ in FOLDERS:
        base = os.path.join(root, folder)
        for directory, subdirs, files in os.walk(base):
            subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED_DIRS and not d.startswith("build"))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, name), root)


def header_index(files):
    """Header name -> every project path that holds a file of that name."""
    index = {}
    for path in files:
        index.setdefault(os.path.basename(path), []).append(path)
    return index


def resolve(includer, name, index, root):
    """The project path an #include "name" of includer reaches, or None."""
    local = os.path.normpath(os.path.join(os.path.dirname(includer), name))
    if os.path.isfile(os.path.join(root, local)):
        return local
    candidates = index.get(os.path.basename(name), [])
    matching = [c for c in candidates if c.endswith("/" + name) or c == name]
    return matching[0] if matching else None


def check(root):
    files = list(dict.fromkeys(source_files(root)))
    index = header_index(files)
    problems = []
    for path in files:
        layer = layer_of(path)
        allowed = ALLOWED.get(layer, set())
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                if CALLBACK_TABLE.search(line) and layer not in CALLBACK_TABLE_OWNERS and not line.lstrip().startswith("//"):
                    problems.append(f"{path}:{number}: names ov_callbacks, which only the host adapter may")
                match = INCLUDE.match(line)
                if not match:
                    continue
                bracket, name = match.groups()
                target = resolve(path, name, index, root) if bracket == '"' else None
                if target is not None:
                    target_layer = layer_of(target)
                elif HOST_SYSTEM.match(name):
                    target, target_layer = name, "host-system"
                else:
                    continue  # the system's, or generated
                if target_layer not in allowed:
                    problems.append(f"{path}:{number}: includes {target} ({target_layer}); "
                                    f"{layer} may include only {', '.join(sorted(allowed))}")
    return problems


def main(argv):
    if len(argv) != 2:
        print("usage: check_includes.py ROOT", file=sys.stderr)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) cross a forbidden arrow", file=sys.stderr)
        return 1
    print("every include follows the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
