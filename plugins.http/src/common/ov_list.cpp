/*
 * Keeps untyped pointers in linked nodes that the list allocates and frees. Head and tail are both
 * null in an empty list and both set otherwise; every insertion and removal keeps that, so work at
 * either end needs no search. Queue and stack both take from the head and differ in the end they
 * add to. A walk starts with listGetHead and moves the caller's iterator until it is null. Nothing
 * here locks, so threads that share a list must take turns.
 */
#include "ov_list.h"

#include <new>

#include "ov_log.h"

List* listCreate() {
    List* list = new (std::nothrow) List;
    if (!list) return nullptr;
    // List has no initialisers of its own, so a field left out here would hold garbage.
    list->addType = 1;
    list->destroyFunc = nullptr;
    list->head = nullptr;
    list->tail = nullptr;
    return list;
}

int listSetDestroyFunc(List* list, ListDestroyFunc fn) {
    list->destroyFunc = fn;
    return 1;
}

int listSetAddType(List* list, int32_t type) {
    list->addType = type;
    return 1;
}

int listAdd(List* list, void* data) {
    return list->addType == 1 ? listAddToHead(list, data) : listAddToTail(list, data);
}

ListElement* listElementCreate() {
    ListElement* element = new (std::nothrow) ListElement;
    if (!element) return nullptr;
    element->data = nullptr;
    element->previous = nullptr;
    element->next = nullptr;
    return element;
}

// Frees the node alone: the data stays, and neighbours must have been unlinked before.
int listElementDestroy(ListElement* element) {
    delete element;
    return 1;
}

int listAddToHead(List* list, void* data) {
    ListElement* element = listElementCreate();
    if (!element) {
        OV_LOG_DEBUG("ov_list: listAddToHead: Failed to create list element");
        return 0;
    }
    element->data = data;
    element->next = list->head;
    if (list->head) list->head->previous = element;
    list->head = element;
    // The first element is both head and tail.
    if (!list->tail) list->tail = element;
    return 1;
}

int listAddToTail(List* list, void* data) {
    ListElement* element = listElementCreate();
    if (!element) {
        OV_LOG_ERROR("ov_list: listAddToTail: Failed to create list element");
        return 0;
    }
    element->data = data;
    element->previous = list->tail;
    if (list->tail) list->tail->next = element;
    list->tail = element;
    if (!list->head) list->head = element;
    return 1;
}

// Returns 0 both when `after` is not found and when memory runs out. An empty list takes the data
// whatever `after` is.
int listAddAfter(List* list, void* data, void* after) {
    if (!list->head) return listAddToHead(list, data);

    ListElement* match = list->head;
    while (match && match->data != after) match = match->next;
    if (!match) return 0;
    // Leaves the tail to listAddToTail, which moves list->tail; below, match->next is therefore
    // never null.
    if (match == list->tail) return listAddToTail(list, data);

    ListElement* element = listElementCreate();
    if (!element) {
        OV_LOG_ERROR("ov_list: listAddAfter: Failed to create list element");
        return 0;
    }
    element->data = data;
    element->previous = match;
    element->next = match->next;
    // Must come before match->next is overwritten, while it still leads to the old neighbour.
    match->next->previous = element;
    match->next = element;
    return 1;
}

void* listGetHead(List* list, ListElement** iter) {
    *iter = list ? list->head : nullptr;
    // Null comes back at the end and also for a stored null pointer; only *iter tells them apart.
    return *iter ? (*iter)->data : nullptr;
}

void* listGetNext(List*, ListElement** iter) {
    if (!*iter) return nullptr;
    *iter = (*iter)->next;
    return *iter ? (*iter)->data : nullptr;
}

void* listGetPrev(List*, ListElement** iter) {
    if (!*iter) return nullptr;
    *iter = (*iter)->previous;
    return *iter ? (*iter)->data : nullptr;
}

ListElement* listGetHeadElement(List* list) { return list ? list->head : nullptr; }

int listEnqueue(List* list, void* data) { return listAddToTail(list, data); }

// Passes the data to the caller without calling destroyFunc.
void* listDequeue(List* list) {
    ListElement* head = list->head;
    if (!head) return nullptr;
    list->head = head->next;
    if (list->head)
        list->head->previous = nullptr;
    else
        list->tail = nullptr;
    void* data = head->data;
    listElementDestroy(head);
    return data;
}

int listPush(List* list, void* data) { return listAddToHead(list, data); }

// The stack order comes from listPush adding at the head: push A, push B, and B is popped first.
void* listPop(List* list) { return listDequeue(list); }

int listDestroy(List* list) {
    if (!list) return 1;
    ListElement* element = list->head;
    while (element) {
        // Saved first, because the node is gone before the loop moves on.
        ListElement* next = element->next;
        if (list->destroyFunc) list->destroyFunc(element->data);
        listElementDestroy(element);
        element = next;
    }
    delete list;
    return 1;
}
