// Event parser for the XML subset of the configuration file: start tags
// with attributes, end tags, self-closing tags, comments and processing
// instructions.  No entities, DOCTYPE, CDATA or text content.  The parse
// stops once the first top-level element has been closed by an end tag.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct Lexer;
struct List;

// Called when a start tag is complete.  attributes is a list of NVPair in
// reverse order of their appearance, or null for a tag without attributes;
// it belongs to the parser and is destroyed when the callback returns.
// 0 stops the parse.
using SxpStartFunc = int (*)(const char* name, List* attributes, void* arg);
// Called when an element ends; 0 stops the parse.
using SxpEndFunc = int (*)(const char* name, void* arg);

struct SxpParser {
    std::string fileName;
    FILE* file = nullptr;  // owned
    Lexer* lexer = nullptr;
    SxpStartFunc startFunc = nullptr;
    SxpEndFunc endFunc = nullptr;
    void* callbackArg = nullptr;
};

// Parser with fileName opened for reading; null (with an error message when
// the file cannot be opened) on failure.
SxpParser* sxpCreate(const char* fileName);
// Closes the file and frees everything; accepts null; 1.
int sxpDestroy(SxpParser* parser);

int sxpSetStartFunc(SxpParser* parser, SxpStartFunc fn);
int sxpSetEndFunc(SxpParser* parser, SxpEndFunc fn);
int sxpSetCallbackArg(SxpParser* parser, void* arg);
const char* sxpGetFilename(const SxpParser* parser);
Lexer* sxpGetLexer(const SxpParser* parser);
int32_t sxpGetLineNumber(const SxpParser* parser);

// 1 when the first top-level element was read to its end tag and every
// callback returned non-zero; otherwise 0 after exactly one error message.
int sxpParse(SxpParser* parser);
