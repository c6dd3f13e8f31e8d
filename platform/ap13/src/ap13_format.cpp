#include "ap13_format.h"

#include <charconv>
#include <climits>
#include <cstring>

namespace ap13 {

namespace {

// Copies what fits of the text and counts all of it.
class Sink {
public:
    Sink(char* out, size_t room) : out_(out), room_(room) {}
    void put(const char* s, size_t n) {
        if (len_ < room_) std::memcpy(out_ + len_, s, n < room_ - len_ ? n : room_ - len_);
        len_ += n;
    }
    template <typename Number>
    void number(Number n) {
        char digits[24];
        put(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
    }
    int finish() {
        if (len_ > static_cast<size_t>(INT_MAX)) return -1;
        if (len_ < room_) out_[len_] = '\0';
        return static_cast<int>(len_);
    }

private:
    char* out_;
    size_t room_;
    size_t len_ = 0;
};

// Whether every conversion is one formatSimple knows, before any argument
// is taken (a va_list cannot be rewound for the fallback).  Formats are a
// few bytes long: plain loops, no calls.
bool knowsAll(const char* f) {
    for (; *f; ++f) {
        if (*f != '%') continue;
        ++f;
        if (*f == 'l') {
            ++f;
            if (*f != 'd' && *f != 'i' && *f != 'u') return false;
        } else if (*f != 's' && *f != 'd' && *f != 'i' && *f != 'u' && *f != '%') {
            return false;
        }
    }
    return true;
}

}  // namespace

int formatSimple(char* out, size_t room, const char* fmt, va_list args) {
    if (!knowsAll(fmt)) return -1;
    Sink sink(out, room);
    for (const char* f = fmt; *f;) {
        const char* text = f;
        while (*f && *f != '%') ++f;
        if (f != text) sink.put(text, static_cast<size_t>(f - text));
        if (!*f) break;
        ++f;
        bool isLong = *f == 'l';
        if (isLong) ++f;
        switch (*f++) {
            case '%':
                sink.put("%", 1);
                break;
            case 's': {
                const char* s = va_arg(args, const char*);
                if (!s) s = "(null)";  // as glibc prints it
                sink.put(s, std::strlen(s));
                break;
            }
            case 'd':
            case 'i':
                if (isLong)
                    sink.number(va_arg(args, long));
                else
                    sink.number(va_arg(args, int));
                break;
            case 'u':
                if (isLong)
                    sink.number(va_arg(args, unsigned long));
                else
                    sink.number(va_arg(args, unsigned int));
                break;
        }
    }
    return sink.finish();
}

}  // namespace ap13
