// The answer head as it is written: two dozen short texts gathered in a
// buffer on the stack and appended to the output in one piece, rather than
// appended to a std::string one by one (a capacity check, a length scan and
// a call for each).
#pragma once

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace ap13 {

class HeadWriter {
public:
    explicit HeadWriter(std::string& out) : out_(out) {}
    ~HeadWriter() { flush(); }
    HeadWriter(const HeadWriter&) = delete;
    HeadWriter& operator=(const HeadWriter&) = delete;

    [[gnu::always_inline]] void put(const char* s, size_t n) {
        if (n > room()) return putAfterFlush(s, n);
        std::memcpy(at_, s, n);
        at_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void put(char c) {
        if (room() == 0) flush();
        *at_++ = c;
    }
    // Header text without line breaks, so that nothing a module passes on
    // can split the answer.  One pass finds both the end and any line break;
    // clean texts (all but a broken module's) go in as they are.
    void putClean(const char* s) {
        if (!s) return;
        const size_t clean = std::strcspn(s, "\r\n");
        put(s, clean);
        for (s += clean; *s; ++s) put(*s == '\r' || *s == '\n' ? ' ' : *s);
    }
    void putHeader(const char* name, const char* value) {
        putClean(name);
        put(": ", 2);
        putClean(value);
        put("\r\n", 2);
    }
    template <typename Number>
    void putNumber(Number n) {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, n);
        put(digits, static_cast<size_t>(result.ptr - digits));
    }
    void flush() {
        out_.append(buf_, static_cast<size_t>(at_ - buf_));
        at_ = buf_;
    }

private:
    [[gnu::noinline]] void putAfterFlush(const char* s, size_t n) {
        flush();
        if (n > sizeof buf_) {
            out_.append(s, n);
            return;
        }
        std::memcpy(at_, s, n);
        at_ += n;
    }
    size_t room() const { return static_cast<size_t>(buf_ + sizeof buf_ - at_); }

    std::string& out_;
    char buf_[2048];
    char* at_ = buf_;
};

}  // namespace ap13
