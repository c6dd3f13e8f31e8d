/*
 * Keeps objects in a doubly linked chain whose ends and count change in two places only: linkAfter
 * on the way in and esiListRemove on the way out. The add and insert functions get an element from
 * newElement and pass it to linkAfter; head removal, tail removal and cleaning all go through
 * esiListRemove. The list answers for an object until a remove function gives it back, and without
 * a destructor it leaves the objects alone.
 */
#include "esiList.h"

#include <new>

struct esiListEle {
    void* object = nullptr;
    esiListEle* prev = nullptr;  // towards the head
    esiListEle* next = nullptr;  // towards the tail
};

struct esiList {
    esiListComparer comparer = nullptr;
    esiListDestructor destructor = nullptr;
    bool allowDuplicates = true;
    esiListEle* head = nullptr;
    esiListEle* tail = nullptr;
    int count = 0;
};

namespace {

esiListEle* newElement(esiList* list, void* object) {
    esiListEle* element = new (std::nothrow) esiListEle;
    if (!element) {
        if (list->destructor && object) list->destructor(object);
        return nullptr;
    }
    element->object = object;
    return element;
}

// Links element right after `after`, or at the head when after is null.
void linkAfter(esiList* list, esiListEle* after, esiListEle* element) {
    element->prev = after;
    // In an empty list both neighbours are null, so the element becomes head and tail at once.
    element->next = after ? after->next : list->head;
    if (element->next)
        element->next->prev = element;
    else
        list->tail = element;
    if (after)
        after->next = element;
    else
        list->head = element;
    ++list->count;
}

}  // namespace

esiList* esiListCreate(esiListComparer comparer, esiListDestructor destructor) {
    esiList* list = new (std::nothrow) esiList;
    if (!list) return nullptr;
    list->comparer = comparer;
    list->destructor = destructor;
    return list;
}

void esiListSetAllowDuplicates(esiList* list, bool allow) { list->allowDuplicates = allow; }

esiListEle* esiListAddHead(esiList* list, void* object) {
    esiListEle* element = newElement(list, object);
    if (element) linkAfter(list, nullptr, element);
    return element;
}

esiListEle* esiListAddTail(esiList* list, void* object) {
    esiListEle* element = newElement(list, object);
    if (element) linkAfter(list, list->tail, element);
    return element;
}

esiListEle* esiListInsert(esiList* list, void* object) {
    // Without a comparer there is no order to search, so the object goes to the tail and
    // allowDuplicates has no effect.
    if (!list->comparer) return esiListAddTail(list, object);
    // From the tail: new objects usually sort last, so this is one compare.
    esiListEle* stop = list->tail;
    // With 10, 20, 30 in the list, inserting 20 passes 30 and stops at the old 20 with order 0;
    // inserting 5 runs off the head, leaves stop null and makes 5 the new head.
    int order = 0;
    while (stop && (order = list->comparer(stop->object, object)) > 0) stop = stop->prev;
    // In an empty list order is still 0 although nothing was compared, so stop has to be tested as
    // well.
    if (stop && order == 0 && !list->allowDuplicates) {
        if (list->destructor && object) list->destructor(object);
        return stop;
    }
    esiListEle* element = newElement(list, object);
    if (element) linkAfter(list, stop, element);
    return element;
}

esiListEle* esiListGetHead(const esiList* list) { return list ? list->head : nullptr; }
esiListEle* esiListGetTail(const esiList* list) { return list ? list->tail : nullptr; }
esiListEle* esiListGetNext(const esiListEle* element) { return element ? element->next : nullptr; }
esiListEle* esiListGetPrev(const esiListEle* element) { return element ? element->prev : nullptr; }
void* esiListGetObj(const esiListEle* element) { return element ? element->object : nullptr; }
int esiListGetCount(const esiList* list) { return list ? list->count : 0; }

void* esiListRemove(esiList* list, esiListEle* element) {
    if (!list || !element || !list->head) return nullptr;
    if (element->prev)
        element->prev->next = element->next;
    else
        list->head = element->next;
    if (element->next)
        element->next->prev = element->prev;
    else
        list->tail = element->prev;
    --list->count;
    void* object = element->object;
    delete element;
    return object;
}

void* esiListRemoveHead(esiList* list) { return list ? esiListRemove(list, list->head) : nullptr; }
void* esiListRemoveTail(esiList* list) { return list ? esiListRemove(list, list->tail) : nullptr; }

void esiListClean(esiList* list) {
    if (!list) return;
    // Each element is unlinked before the destructor sees its object, so the chain is consistent
    // whenever the destructor runs.
    while (list->head) {
        void* object = esiListRemoveHead(list);
        if (list->destructor && object) list->destructor(object);
    }
}

void esiListDestroy(esiList* list) {
    esiListClean(list);
    delete list;
}
