#!/usr/bin/env python3
"""Shows that check_includes.py refuses every forbidden arrow.

    check_includes_refuses.py ROOT

Copies the project's sources into a private temporary directory, plants one
file with a forbidden include (or a use of the host's callback table) at a
time, and expects the check to fail naming that file.  Exit status 0 when
every planted file is caught.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_includes.py")
COPIED = ["plugins.http", "platform", "tools", "harness", "tests", "bench"]

# (readable name, planted file, its text)
CASES = [
    ("lib_includes_core", "plugins.http/src/lib/lib_planted.cpp", '#include "ov_request_info.h"\n'),
    ("lib_includes_esi", "plugins.http/src/lib/lib_planted.cpp", '#include "esiHash.h"\n'),
    ("esi_includes_core", "plugins.http/src/common/esi/esiPlanted.cpp", '#include "ov_config.h"\n'),
    ("core_includes_host_api", "plugins.http/src/common/ov_planted.cpp", '#include "ap13_httpd.h"\n'),
    ("core_includes_apache2", "plugins.http/src/common/ov_planted.cpp", "#include <apache2/httpd.h>\n"),
    ("core_includes_adapter", "plugins.http/src/common/ov_planted.cpp", '#include "mod_app_server_http.h"\n'),
    ("core_names_callback_table", "plugins.http/src/common/ov_planted.cpp",
     '#include "ov_request_info.h"\nextern OVCallbacks ov_callbacks;\n'),
    ("host_includes_core", "platform/ap13/src/ap13_planted.cpp", '#include "ov_common.h"\n'),
    ("host_includes_lib", "platform/ap13/src/ap13_planted.cpp", '#include "lib_rio.h"\n'),
    ("http1_includes_host", "platform/http1/http1_planted.cpp", '#include "ap13_host.h"\n'),
    ("arm4_includes_binding", "platform/arm4/src/arm4_planted.cpp", '#include "ov_arm.h"\n'),
    ("tools_include_lib", "tools/appserver-sim/planted.cpp", '#include "lib_util.h"\n'),
    ("tools_include_core", "tools/appserver-sim/planted.cpp", '#include "ov_config.h"\n'),
    ("bench_includes_test_support", "bench/bench_planted.cpp", '#include "log_capture.h"\n'),
    ("lib_tests_include_core", "tests/lib/test_planted.cpp", '#include "ov_config.h"\n'),
    ("core_includes_cfgtool", "plugins.http/src/common/ov_planted.cpp", '#include "cfg_explain.h"\n'),
    ("cfgtool_includes_adapter", "plugins.http/src/cfgtool/cfg_planted.cpp", '#include "mod_app_server_http.h"\n'),
    ("cfgtool_includes_host_api", "plugins.http/src/cfgtool/cfg_planted.cpp", '#include "ap13_httpd.h"\n'),
]


def copy_sources(root, into):
    ignore = shutil.ignore_patterns("build*", ".git")
    for folder in COPIED:
        source = os.path.join(root, folder)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(into, folder), ignore=ignore, symlinks=True)


def refuses(copy, name, planted, text):
    path = os.path.join(copy, planted)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    try:
        run = subprocess.run([sys.executable, CHECK, copy], capture_output=True, text=True, timeout=60)
    finally:
        os.remove(path)
    caught = run.returncode == 1 and (planted + ":") in run.stdout
    print(f"{'caught' if caught else 'MISSED'}: {name} ({planted})")
    if not caught:
        print(run.stdout + run.stderr)
    return caught


def main(argv):
    if len(argv) != 2:
        print("usage: check_includes_refuses.py ROOT", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="orv-layering.") as copy:
        copy_sources(argv[1], copy)
        missed = [name for name, planted, text in CASES if not refuses(copy, name, planted, text)]
    if missed:
        print(f"the check let through: {', '.join(missed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
