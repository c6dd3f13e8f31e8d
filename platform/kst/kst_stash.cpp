/*
 * Turns a password into a small text file and back. Writing puts a fixed first line before the
 * password's hexadecimal digits. Reading opens the file, checks its type and permissions on the
 * open descriptor, loads the text up to a size limit and then undoes the same two steps. A text
 * that is too long, lacks the first line or holds a bad digit is a format error, distinct from the
 * open and permission errors.
 */
#include "kst_stash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib_kst_interface.h"

namespace kst {

namespace {

constexpr char MAGIC[] = "KSTSTASH 1\n";
constexpr size_t MAX_STASH = 8192;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte: "4b" gives 4 * 16 + 11 = 75. After a false return, out may already
// hold the bytes decoded before the bad digit.
bool decodeHex(const std::string& hex, std::string* out) {
    if (hex.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexValue(hex[i]), low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

std::string encodeHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

bool readAll(int fd, std::string* text) {
    char buffer[1024];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        // The sum is tested before the append, so text never grows past MAX_STASH; a file of
        // exactly 8192 bytes still passes.
        if (n < 0 || text->size() + static_cast<size_t>(n) > MAX_STASH) return false;
        text->append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

int readStash(const std::string& file, std::string* password) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return KST_ERR_STASH_OPEN;
    // The permissions of the file actually opened, not of whatever the name
    // points to a moment later.
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return KST_ERR_STASH_OPEN;
    }
    if (info.st_mode & (S_IRGRP | S_IROTH)) {
        close(fd);
        return KST_ERR_STASH_PERMISSIONS;
    }
    std::string text;
    const bool complete = readAll(fd, &text);
    close(fd);
    if (!complete) return KST_ERR_STASH_FORMAT;
    const size_t magic = sizeof MAGIC - 1;
    if (text.compare(0, magic, MAGIC) != 0) return KST_ERR_STASH_FORMAT;
    std::string hex = text.substr(magic);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return decodeHex(hex, password) ? KST_OK : KST_ERR_STASH_FORMAT;
}

int writeStash(const std::string& file, const std::string& password) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return KST_ERR_KEYDB_WRITE;
    const std::string text = std::string(MAGIC) + encodeHex(password) + "\n";
    // The mode given to open applies to a newly created file alone, so fchmod narrows an existing
    // one before any byte of the password is written. A short write counts as a failure.
    const bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok ? KST_OK : KST_ERR_KEYDB_WRITE;
}

}  // namespace kst
