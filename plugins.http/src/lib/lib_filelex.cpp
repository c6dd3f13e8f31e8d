#include "lib_filelex.h"

#include <new>

namespace {

constexpr int END_OF_INPUT = 0xFF;

// The next byte, with the end of the stream read as 0xFF.
int nextByte(Lexer* lexer) {
    int c = std::fgetc(lexer->file);
    if (c == EOF) return END_OF_INPUT;
    if (c == '\n') {
        ++lexer->lineNumber;
        lexer->column = 0;
    } else {
        ++lexer->column;
    }
    return c;
}

bool isLetterOrDigit(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool startsName(int c) { return isLetterOrDigit(c) || c == ':'; }

bool continuesName(int c) { return isLetterOrDigit(c) || c == '.' || c == ':' || c == '_'; }

bool isSingleCharToken(int c) {
    return c == '<' || c == '=' || c == '/' || c == '!' || c == '-' || c == '>' || c == '?';
}

char* tooLong(Lexer* lexer) {
    lexSetError(lexer, 1);
    lexSetErrorString(lexer, "token exceeded maximum token length");
    return nullptr;
}

// Collects the text up to the closing double quote.  A NUL byte ends the
// input here as well: keeping it would silently cut the value short.
char* readQuoted(Lexer* lexer, char* buffer, int maxLength) {
    int length = 0;
    for (;;) {
        int c = nextByte(lexer);
        if (c == END_OF_INPUT || c == 0) return nullptr;
        if (c == '"') break;
        if (length >= maxLength) return tooLong(lexer);
        buffer[length++] = static_cast<char>(c);
    }
    buffer[length] = '\0';
    return buffer;
}

char* readName(Lexer* lexer, int first, char* buffer, int maxLength) {
    int length = 0;
    int c = first;
    while (continuesName(c)) {
        if (length >= maxLength) return tooLong(lexer);
        buffer[length++] = static_cast<char>(c);
        c = std::fgetc(lexer->file);
        if (continuesName(c)) ++lexer->column;
    }
    // The byte after the name belongs to the next token; a pushed-back line
    // feed is counted when it is read again.
    if (c != EOF) std::ungetc(c, lexer->file);
    buffer[length] = '\0';
    return buffer;
}

}  // namespace

Lexer* lexCreate(FILE* file) {
    Lexer* lexer = new (std::nothrow) Lexer;
    if (lexer) lexer->file = file;
    return lexer;
}

int lexDestroy(Lexer* lexer) {
    delete lexer;
    return 1;
}

char* lexFile(Lexer* lexer, char* buffer, int maxLength) {
    if (!lexer || !lexer->file || !buffer || maxLength < 1) return nullptr;
    for (;;) {
        int c = nextByte(lexer);
        lexer->tokenLine = lexer->lineNumber;
        lexer->tokenColumn = c == '\n' ? 1 : lexer->column;
        if (c == END_OF_INPUT || c == 0) {
            // The end of the input lies just after the last byte read.
            if (c == END_OF_INPUT) lexer->tokenColumn = lexer->column + 1;
            return nullptr;
        }
        if (c == '\n' || c == ' ' || c == '\t' || c == '\r') continue;
        if (c == '"') return readQuoted(lexer, buffer, maxLength);
        if (isSingleCharToken(c)) {
            buffer[0] = static_cast<char>(c);
            buffer[1] = '\0';
            return buffer;
        }
        if (startsName(c)) return readName(lexer, c, buffer, maxLength);
        // Any other byte is not part of the language and is passed over.
    }
}

int32_t lexGetLineNumber(const Lexer* lexer) { return lexer ? lexer->lineNumber : 0; }

int32_t lexGetTokenLine(const Lexer* lexer) { return lexer ? lexer->tokenLine : 0; }

int32_t lexGetTokenColumn(const Lexer* lexer) { return lexer ? lexer->tokenColumn : 0; }

int32_t lexGetError(const Lexer* lexer) { return lexer ? lexer->errorCode : 0; }

int lexSetError(Lexer* lexer, int32_t code) {
    if (!lexer) return 0;
    lexer->errorCode = code;
    return 1;
}

const char* lexGetErrorString(const Lexer* lexer) {
    return lexer && lexer->errorString ? lexer->errorString->c_str() : nullptr;
}

bool lexSetErrorString(Lexer* lexer, const char* text) {
    if (!lexer) return false;
    try {
        if (text)
            lexer->errorString = std::string(text);
        else
            lexer->errorString.reset();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
