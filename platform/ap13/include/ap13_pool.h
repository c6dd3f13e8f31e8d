// Resource pools of the Apache 1.3 module interface as this host offers it.
// A pool owns every block allocated from it and runs its cleanups when it is
// cleared or destroyed (sub-pools first, then cleanups in reverse order of
// registration).  One pool is used by one thread at a time; creating and
// destroying pools is safe from several threads.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pool pool;
typedef pool ap_pool;

pool* ap_make_sub_pool(pool* parent);  // parent null: a root pool
void ap_clear_pool(pool* p);
void ap_destroy_pool(pool* p);

void* ap_palloc(pool* p, int size);  // 16-byte aligned; null when out of memory
void* ap_pcalloc(pool* p, int size);
char* ap_pstrdup(pool* p, const char* s);  // null for a null text
char* ap_pstrndup(pool* p, const char* s, int n);
char* ap_pstrcat(pool* p, ...);  // texts ending with a null pointer
char* ap_psprintf(pool* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// `plain_cleanup` runs when the pool is cleared or destroyed;
// `child_cleanup` is kept for the interface (this host never execs).
void ap_register_cleanup(pool* p, void* data, void (*plain_cleanup)(void*), void (*child_cleanup)(void*));
void ap_kill_cleanup(pool* p, void* data, void (*plain_cleanup)(void*));
void ap_run_cleanup(pool* p, void* data, void (*cleanup)(void*));
void ap_null_cleanup(void* data);

#ifdef __cplusplus
}
#endif
