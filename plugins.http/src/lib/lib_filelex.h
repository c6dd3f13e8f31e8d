// Tokenizer of the configuration file: cuts a byte stream into the tokens
// the event parser (lib_sxp) works on.  Quoted strings, names and the seven
// one-character tokens < = / ! - > ? ; blanks and every other byte are
// skipped.  Line feeds are counted, also inside quoted strings, and so are
// the bytes of a line, so that the parser's messages can name the line and
// column where each token starts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

struct Lexer {
    FILE* file = nullptr;  // not owned
    int32_t lineNumber = 1;
    int32_t column = 0;     // of the last byte read on the current line (1-based)
    int32_t tokenLine = 1;  // where the last token (or the end of the input) starts
    int32_t tokenColumn = 1;
    int32_t errorCode = 0;  // 1: a token was longer than the caller allowed
    std::optional<std::string> errorString;
};

// Tokenizer on an open stream; null when memory runs out.
Lexer* lexCreate(FILE* file);
// Frees the record, not the stream; 1.
int lexDestroy(Lexer* lexer);

// Reads the next token into buffer (room for maxLength characters and the
// terminator) and gives buffer, or null at the end of the input (a NUL or
// 0xFF byte, or the end of the stream), inside an unterminated quoted string,
// or when a token is longer than maxLength (error code 1).
char* lexFile(Lexer* lexer, char* buffer, int maxLength);

int32_t lexGetLineNumber(const Lexer* lexer);
// Line and column (1-based, in bytes) of the first byte of the token
// lexFile gave last; after a null, where the input ended or the quoted
// string that never ended began.
int32_t lexGetTokenLine(const Lexer* lexer);
int32_t lexGetTokenColumn(const Lexer* lexer);
int32_t lexGetError(const Lexer* lexer);
int lexSetError(Lexer* lexer, int32_t code);
const char* lexGetErrorString(const Lexer* lexer);
bool lexSetErrorString(Lexer* lexer, const char* text);
