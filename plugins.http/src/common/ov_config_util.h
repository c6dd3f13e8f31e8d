// Small helpers shared by the configuration records: owned texts that may
// be unset, and lists that own their members.
#pragma once

#include <new>
#include <optional>
#include <string>

#include "ov_list.h"

// Replaces field with a copy of text (unset for null); false when the copy
// could not be made, the field then being unchanged.
inline bool configStoreText(std::optional<std::string>& field, const char* text) {
    try {
        if (text)
            field = std::string(text);
        else
            field.reset();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

inline const char* configTextOrNull(const std::optional<std::string>& field) {
    return field ? field->c_str() : nullptr;
}

// An empty list whose members are released with fn; null when memory runs
// out.
inline List* configListCreate(ListDestroyFunc fn) {
    List* list = listCreate();
    if (list) listSetDestroyFunc(list, fn);
    return list;
}
