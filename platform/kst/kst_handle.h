// What a handle given to the caller points to: every kit object starts with
// a tag saying what it is, so that a handle of the wrong kind (or a stray
// pointer that happens to be readable) is refused instead of misused.
#pragma once

#include <cstdint>

#include "lib_kst_interface.h"

namespace kst {

enum class Kind : uint32_t { none = 0, environment = 0x4b53540e, socket = 0x4b535453 };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    ~Object() { kind = Kind::none; }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    Kind kind;
};

template <typename T>
T* handleAs(KstHandle handle) {
    auto* object = static_cast<Object*>(handle);
    return object && object->kind == T::KIND ? static_cast<T*>(object) : nullptr;
}

}  // namespace kst
