// Typed steps through the lists of servers and transports, shared by the
// server and group modules.
#pragma once

#include "ov_list.h"

// First member of list (null for a missing or empty list); resets iter.
template <class T>
T* listFirstOf(List* list, ListElement** iter) {
    if (!list) {
        *iter = nullptr;
        return nullptr;
    }
    return static_cast<T*>(listGetHead(list, iter));
}

// Next member after iter, or null at the end.
template <class T>
T* listNextOf(List* list, ListElement** iter) {
    if (!list) return nullptr;
    return static_cast<T*>(listGetNext(list, iter));
}

// Moves iter to the next member, from the last back to the first; a null
// iter starts at the first.  Null only for an empty or missing list.
template <class T>
T* listAdvanceCyclic(List* list, ListElement** iter) {
    if (!list) return nullptr;
    if (*iter) listGetNext(list, iter);
    if (!*iter) listGetHead(list, iter);
    return *iter ? static_cast<T*>((*iter)->data) : nullptr;
}
