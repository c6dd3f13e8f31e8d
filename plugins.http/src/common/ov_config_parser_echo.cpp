// Echo of a loaded configuration file into the log.  Passwords (the
// PKCS#11 password and the Password property of a key store) are masked:
// they never reach the log.
#include <strings.h>
#include <cstdio>
#include <string>

#include "ov_config_parser_internal.h"
#include "ov_log.h"

namespace {

constexpr size_t MAX_PIECE = 1023;
const char* const MASK = "*****";

size_t findNoCase(const std::string& text, const char* word, size_t from) {
    size_t length = std::char_traits<char>::length(word);
    for (size_t i = from; i + length <= text.size(); ++i)
        if (strncasecmp(text.c_str() + i, word, length) == 0) return i;
    return std::string::npos;
}

size_t skipBlanks(const std::string& text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
}

// Replaces the quoted value of every attribute named attribute.
void maskAttribute(std::string& line, const char* attribute) {
    size_t at = 0;
    while ((at = findNoCase(line, attribute, at)) != std::string::npos) {
        size_t p = skipBlanks(line, at + std::char_traits<char>::length(attribute));
        at = p;
        if (p >= line.size() || line[p] != '=') continue;
        p = skipBlanks(line, p + 1);
        if (p >= line.size() || line[p] != '"') continue;
        size_t close = line.find('"', p + 1);
        if (close == std::string::npos) close = line.size();
        line.replace(p + 1, close - p - 1, MASK);
        at = p + 1 + std::char_traits<char>::length(MASK);
    }
}

void writePiece(std::string& piece) {
    maskAttribute(piece, "SSLPKCSpassword");
    if (findNoCase(piece, "\"Password\"", 0) != std::string::npos) maskAttribute(piece, "Value");
    OV_LOG_DEBUG("Config: %s", piece.c_str());
    piece.clear();
}

}  // namespace

// A line ends at a line feed, at a carriage return, or after 1023
// characters (the rest continues as the next piece).
void echoConfigFile(const char* fileName) {
    if (!logEnabled(ovLog, LOG_DEBUG)) return;
    FILE* file = std::fopen(fileName, "r");
    if (!file) return;
    std::string piece;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        if (c == '\n' || c == '\r') {
            writePiece(piece);
            continue;
        }
        piece += static_cast<char>(c);
        if (piece.size() == MAX_PIECE) writePiece(piece);
    }
    if (!piece.empty()) writePiece(piece);
    std::fclose(file);
}
