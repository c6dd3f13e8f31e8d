// Tables (ordered, case-insensitive name/value lists) and arrays of the
// Apache 1.3 module interface.  Entries keep their order of insertion.
#pragma once

#include "ap13_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct array_header {
    pool* pool;
    int elt_size;
    int nelts;
    int nalloc;
    char* elts;
} array_header;

typedef struct table_entry {
    char* key;
    char* val;
} table_entry;

typedef struct table table;

array_header* ap_make_array(pool* p, int nelts, int elt_size);
void* ap_push_array(array_header* arr);

table* ap_make_table(pool* p, int nelts);
// The entries (table_entry) in order; valid until the table changes.
const array_header* ap_table_elts(const table* t);
const char* ap_table_get(const table* t, const char* key);       // first entry
void ap_table_set(table* t, const char* key, const char* val);   // replaces all
void ap_table_setn(table* t, const char* key, const char* val);  // no copies
void ap_table_add(table* t, const char* key, const char* val);   // appends
void ap_table_addn(table* t, const char* key, const char* val);
void ap_table_merge(table* t, const char* key, const char* val);  // "a, b"
void ap_table_unset(table* t, const char* key);
void ap_clear_table(table* t);

#ifdef __cplusplus
}
#endif
