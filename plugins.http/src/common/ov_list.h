// Doubly linked list of untyped data pointers; also a queue and a stack.
// listAdd adds at the head, so lists filled with it hold their members
// newest first.
#pragma once

#include <cstdint>

using ListDestroyFunc = void (*)(void* data);

struct ListElement {
    void* data;
    ListElement* previous;
    ListElement* next;
};

struct List {
    int32_t addType;  // 1: add at the head, anything else: at the tail
    ListDestroyFunc destroyFunc;
    ListElement* head;
    ListElement* tail;
};

List* listCreate();
int listSetDestroyFunc(List* list, ListDestroyFunc fn);
int listSetAddType(List* list, int32_t type);
int listAdd(List* list, void* data);
int listAddToHead(List* list, void* data);
int listAddToTail(List* list, void* data);
int listAddAfter(List* list, void* data, void* after);
void* listGetHead(List* list, ListElement** iter);
void* listGetNext(List* list, ListElement** iter);
void* listGetPrev(List* list, ListElement** iter);
ListElement* listGetHeadElement(List* list);
int listEnqueue(List* list, void* data);
void* listDequeue(List* list);
int listPush(List* list, void* data);
void* listPop(List* list);
int listDestroy(List* list);
ListElement* listElementCreate();
int listElementDestroy(ListElement* element);
