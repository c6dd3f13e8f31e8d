// The loaded modules and the running of their hooks, in Apache 1.3's order
// (the module loaded last is asked first).
#pragma once

#include <string>

#include "ap13_config.h"

namespace ap13 {

constexpr int maxModules = 64;

// dlopen's `path` and takes the record `name`; its configuration is created
// for `s`.  The module leaves the active list when `pconf` is cleared; the
// shared object stays mapped (a module may keep threads running).
bool loadModule(pool* pconf, server_rec* s, const std::string& name, const std::string& path, std::string& error);

int moduleCount();
module* moduleAt(int i);  // 0 = most recently loaded

// Finds a directive of a loaded module.
const command_rec* findModuleCommand(const char* name, module** owner);

void runInitializers(server_rec* s, pool* p);
void runChildInit(server_rec* s, pool* p);
void runChildExit(server_rec* s, pool* p);
void runNewConnection(conn_rec* c);
void runCloseConnection(conn_rec* c);
// Until one module answers something else than DECLINED.
int runFirst(request_rec* r, int (*module::*hook)(request_rec*));
// Every module; stops at a result other than OK or DECLINED.
int runAll(request_rec* r, int (*module::*hook)(request_rec*));
// Content handler by r->handler or the content type, exact names before
// "type/*" and "*/*"; DECLINED when no module takes it.
int invokeModuleHandlers(request_rec* r);

}  // namespace ap13
