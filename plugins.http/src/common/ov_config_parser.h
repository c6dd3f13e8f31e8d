// The configuration loader: reads plugin-cfg.xml with the event parser and
// builds a configuration object from it.  One loader per load: create,
// parse once, take the results, destroy.
#pragma once

#include <cstdint>

#include "lib_sxp.h"

struct Config;
struct ConfigParser;
struct List;
struct Log;

// Loader status after a failed parse.
constexpr int32_t CONFIG_PARSER_STATUS_OK = 0;
constexpr int32_t CONFIG_PARSER_STATUS_NO_MEMORY = 3;
constexpr int32_t CONFIG_PARSER_STATUS_INVALID = 4;

// Loader for fileName with status 0; null when memory runs out.
ConfigParser* configParserCreate(const char* fileName);
// A configuration check keeps the process log: the Log element's file is
// neither opened nor made the process log.
void configParserSetKeepLog(ConfigParser* loader, int keep);
// Where the loader's errors and warnings go, each with the place in the
// file it is about; by default (null) into the plug-in log, exactly as
// log lines.  A sink of its own also keeps the load failure off the
// standard streams.  The sink must outlive the parse.
void configParserSetDiagnosticSink(ConfigParser* loader, DiagnosticSink* sink);
// During the parse: the place a message written now is about (for what
// the modules the loader calls write into the log).
SxpPosition configParserGetPosition(const ConfigParser* loader);
// 1 on success; 0 on failure with the status left in the loader.
int configParserParse(ConfigParser* loader);
int32_t configParserGetStatus(const ConfigParser* loader);
Config* configParserGetConfig(const ConfigParser* loader);
// The log built from the Log element and made the process log, or null.
Log* configParserGetLog(const ConfigParser* loader);
// Frees the loader and whatever it built that is not part of the
// configuration; with destroyPartial set also the configuration.  1.
int configParserDestroy(ConfigParser* loader, int destroyPartial);

// The event parser's callbacks; loader is the ConfigParser.  1 to go on,
// 0 to stop the parse.
int handleStartElement(const char* name, List* attributes, void* loader);
int handleEndElement(const char* name, void* loader);
