// Event parser for the XML subset of the configuration file: start tags
// with attributes, end tags, self-closing tags, comments and processing
// instructions.  No entities, DOCTYPE, CDATA or text content.  The parse
// stops once the first top-level element has been closed by an end tag.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct Lexer;
struct List;
struct NVPair;

// A place in the file: line and column of a byte, both from 1.  Line 0
// names no place (a message about the file as a whole).
struct SxpPosition {
    int32_t line = 0;
    int32_t column = 0;
};

enum class DiagnosticSeverity : uint8_t { error, warning };

// One message of a parse, or of the loader reading what the parse finds,
// and the place it is about.
struct Diagnostic {
    DiagnosticSeverity severity = DiagnosticSeverity::error;
    SxpPosition position;
    std::string text;
};

// Where such messages go.  The plug-in's own sink writes them into the
// plug-in log; a configuration check collects them with their positions.
class DiagnosticSink {
public:
    virtual void report(const Diagnostic& diagnostic) = 0;

protected:
    ~DiagnosticSink() = default;
};

// Writes errors as error lines and warnings as warning lines of the
// plug-in log, the text unchanged.
DiagnosticSink& logDiagnosticSink();

// Called when a start tag is complete.  attributes is a list of NVPair in
// reverse order of their appearance, or null for a tag without attributes;
// it belongs to the parser and is destroyed when the callback returns.
// 0 stops the parse.
using SxpStartFunc = int (*)(const char* name, List* attributes, void* arg);
// Called when an element ends; 0 stops the parse.
using SxpEndFunc = int (*)(const char* name, void* arg);

// Where an attribute of the tag being handed to the start callback stands.
struct SxpAttributePlace {
    const NVPair* pair = nullptr;
    SxpPosition position;
};

struct SxpParser {
    std::string fileName;
    FILE* file = nullptr;  // owned
    Lexer* lexer = nullptr;
    SxpStartFunc startFunc = nullptr;
    SxpEndFunc endFunc = nullptr;
    void* callbackArg = nullptr;
    DiagnosticSink* sink = nullptr;  // null: the log
    // While a callback runs: the '<' of the element's start tag, and the
    // names of its attributes in the order of the tag.
    SxpPosition elementPosition;
    std::vector<SxpAttributePlace> attributePlaces;
};

// Parser with fileName opened for reading; null (with an error message to
// sink, or the log, when the file cannot be opened) on failure.
SxpParser* sxpCreate(const char* fileName, DiagnosticSink* sink = nullptr);
// Closes the file and frees everything; accepts null; 1.
int sxpDestroy(SxpParser* parser);

int sxpSetStartFunc(SxpParser* parser, SxpStartFunc fn);
int sxpSetEndFunc(SxpParser* parser, SxpEndFunc fn);
int sxpSetCallbackArg(SxpParser* parser, void* arg);
const char* sxpGetFilename(const SxpParser* parser);
Lexer* sxpGetLexer(const SxpParser* parser);
int32_t sxpGetLineNumber(const SxpParser* parser);
int sxpSetDiagnosticSink(SxpParser* parser, DiagnosticSink* sink);
// During a callback: the start tag of the element it is about.
SxpPosition sxpGetElementPosition(const SxpParser* parser);
// During a start callback: the position of the attribute whose name is
// the text name (as the attribute list holds it), else of the first
// attribute of the tag with that name (without regard to case); the
// element's position when the tag has none.
SxpPosition sxpGetAttributePosition(const SxpParser* parser, const char* name);

// 1 when the first top-level element was read to its end tag and every
// callback returned non-zero; otherwise 0 after exactly one error message.
int sxpParse(SxpParser* parser);
