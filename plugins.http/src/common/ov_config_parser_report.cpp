/*
 * Turns a formatted message into a diagnostic, adds the place in the configuration file it
 * concerns, and hands it to the loader's sink or, without one, to the log. The loader is found
 * through a per-thread pointer that ConfigReportScope sets, so callers need not pass it. Focus
 * scopes narrow the place and restore the former focus on exit, so they nest. Positions of objects
 * are kept by address, recorded by comparing snapshots taken before and after a start handler.
 */
#include "ov_config_parser_report.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "ov_config_parser_internal.h"

namespace {

thread_local ConfigParser* reportingLoader = nullptr;

void writeToLog(DiagnosticSeverity severity, const char* text) {
    Diagnostic diagnostic;
    diagnostic.severity = severity;
    try {
        diagnostic.text = text;
    } catch (const std::bad_alloc&) {
        return;
    }
    logDiagnosticSink().report(diagnostic);
}

}  // namespace

// Text beyond 8191 characters is cut off. If memory for the diagnostic's string runs out, the
// message is dropped and the load goes on.
void configParserReport(DiagnosticSeverity severity, const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ConfigParser* loader = reportingLoader;
    if (!loader) {
        writeToLog(severity, text);
        return;
    }
    Diagnostic diagnostic;
    diagnostic.severity = severity;
    diagnostic.position = configParserFocusPosition(loader);
    try {
        diagnostic.text = text;
    } catch (const std::bad_alloc&) {
        return;
    }
    (loader->sink ? *loader->sink : logDiagnosticSink()).report(diagnostic);
}

ConfigReportScope::ConfigReportScope(ConfigParser* loader) : previous_(reportingLoader) { reportingLoader = loader; }

ConfigReportScope::~ConfigReportScope() { reportingLoader = previous_; }

AttributeFocus::AttributeFocus(ConfigParser* loader, const char* name)
    : loader_(loader), previous_(loader ? loader->focusAttribute : nullptr) {
    if (loader_) loader_->focusAttribute = name;
}

AttributeFocus::~AttributeFocus() {
    if (loader_) loader_->focusAttribute = previous_;
}

ObjectFocus::ObjectFocus(ConfigParser* loader, const void* object)
    : loader_(loader), previous_(loader ? loader->focusObject : nullptr) {
    if (loader_) loader_->focusObject = object;
}

ObjectFocus::~ObjectFocus() {
    if (loader_) loader_->focusObject = previous_;
}

// The order must be the same in both snapshots, since they are compared index by index. Log and
// request-metrics objects are not in the list, so no position is recorded for them.
ElementObjects configParserPendingObjects(const ConfigParser* loader) {
    return {{loader->route.current, loader->server.current, loader->serverGroup.current, loader->transport.current,
             loader->uri.current, loader->uriGroup.current, loader->vhost.current, loader->vhostGroup.current,
             loader->property.current, loader->tproxy.current, loader->tproxyGroup.current}};
}

void configParserRecordNewObjects(ConfigParser* loader, const ElementObjects& before) {
    const ElementObjects after = configParserPendingObjects(loader);
    const SxpPosition position = sxpGetElementPosition(loader->parser);
    for (size_t i = 0; i < std::size(after.objects); ++i) {
        if (!after.objects[i] || after.objects[i] == before.objects[i]) continue;
        try {
            // Assignment, not insertion, so an address reused after an object was destroyed gets
            // the new element's position.
            loader->objectPositions[after.objects[i]] = position;
        } catch (const std::bad_alloc&) {
            // Messages about it then name the element being read.
        }
    }
}

SxpPosition configParserFocusPosition(const ConfigParser* loader) {
    if (!loader) return {};
    // An object focus outranks an attribute focus; an object with no recorded position falls
    // through to the attribute or element being read.
    if (loader->focusObject) {
        auto found = loader->objectPositions.find(loader->focusObject);
        if (found != loader->objectPositions.end()) return found->second;
    }
    if (!loader->parser) return {};
    if (loader->focusAttribute) return sxpGetAttributePosition(loader->parser, loader->focusAttribute);
    return sxpGetElementPosition(loader->parser);
}
