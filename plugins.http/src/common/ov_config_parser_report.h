// The loader's messages.  While a loader parses, each error and warning
// it writes goes to its diagnostic sink with the place in the file it is
// about: the attribute being applied, else the element being handled, else
// (once the file is read and names are resolved) the element that made the
// object in question.  Outside a parse they are plain log lines.
#pragma once

#include "lib_sxp.h"

struct ConfigParser;

void configParserReport(DiagnosticSeverity severity, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define CONFIG_LOG_ERROR(...) configParserReport(DiagnosticSeverity::error, __VA_ARGS__)
#define CONFIG_LOG_WARN(...) configParserReport(DiagnosticSeverity::warning, __VA_ARGS__)

// The loader whose parse runs on this thread for the lifetime of the scope.
class ConfigReportScope {
public:
    explicit ConfigReportScope(ConfigParser* loader);
    ~ConfigReportScope();
    ConfigReportScope(const ConfigReportScope&) = delete;
    ConfigReportScope& operator=(const ConfigReportScope&) = delete;

private:
    ConfigParser* previous_;
};

// Messages written in the scope are about the named attribute of the tag
// being handled (the name text the attribute list holds, or any spelling).
class AttributeFocus {
public:
    AttributeFocus(ConfigParser* loader, const char* name);
    ~AttributeFocus();
    AttributeFocus(const AttributeFocus&) = delete;
    AttributeFocus& operator=(const AttributeFocus&) = delete;

private:
    ConfigParser* loader_;
    const char* previous_;
};

// Messages written in the scope are about the element that made object
// (recorded when its start tag was handled); no effect for other objects.
class ObjectFocus {
public:
    ObjectFocus(ConfigParser* loader, const void* object);
    ~ObjectFocus();
    ObjectFocus(const ObjectFocus&) = delete;
    ObjectFocus& operator=(const ObjectFocus&) = delete;

private:
    ConfigParser* loader_;
    const void* previous_;
};

// Remembers which element made each object the start handler of that
// element has just begun; called around every start handler.
struct ElementObjects {
    const void* objects[11] = {};
};
ElementObjects configParserPendingObjects(const ConfigParser* loader);
void configParserRecordNewObjects(ConfigParser* loader, const ElementObjects& before);

// Where the loader's attention is: what a message written now is about.
SxpPosition configParserFocusPosition(const ConfigParser* loader);
