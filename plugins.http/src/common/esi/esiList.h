// A doubly linked list of objects, optionally kept sorted by a comparer.
// Element handles stay valid until their element is removed, so owners can
// keep them and unlink in constant time.  No lock of its own: used under a
// cache lock or by one thread.
#pragma once

using esiListComparer = int (*)(const void* a, const void* b);
using esiListDestructor = void (*)(void* object);

struct esiListEle;
struct esiList;

esiList* esiListCreate(esiListComparer comparer, esiListDestructor destructor);
void esiListSetAllowDuplicates(esiList* list, bool allow);
// The new element, or null (the destructor is then applied to the object).
esiListEle* esiListAddHead(esiList* list, void* object);
esiListEle* esiListAddTail(esiList* list, void* object);
// Sorted insertion after every element comparing less or equal, so equal
// keys keep their order of insertion.  With duplicates refused, an equal
// object is destroyed and the existing element returned.
esiListEle* esiListInsert(esiList* list, void* object);
esiListEle* esiListGetHead(const esiList* list);
esiListEle* esiListGetTail(const esiList* list);
esiListEle* esiListGetNext(const esiListEle* element);
esiListEle* esiListGetPrev(const esiListEle* element);
void* esiListGetObj(const esiListEle* element);
int esiListGetCount(const esiList* list);
// Unlinks the element and gives its object (no destructor call).
void* esiListRemove(esiList* list, esiListEle* element);
void* esiListRemoveHead(esiList* list);
void* esiListRemoveTail(esiList* list);
void esiListClean(esiList* list);
void esiListDestroy(esiList* list);
