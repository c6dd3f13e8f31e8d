// Every fuzz target defines the libFuzzer entry point.  Built with clang's
// -fsanitize=fuzzer it is a fuzzer (make fuzz); built with any compiler and
// regression_main.cpp it replays the target's corpus and every input that
// once made it fail (make test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzzing {

// The input as text: a NUL-terminated copy, cut at the first NUL byte as a
// C string caller would see it.
inline std::string asText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size).c_str();
}

// The plug-in's log stays silent: a fuzzer's inputs make it write a great
// deal, and what it writes is not what is tested.
void silenceLog();

}  // namespace fuzzing
