// HTTP dates in the three forms browsers and servers send (RFC 1123, RFC 850
// and asctime), checked field by field and turned into seconds since 1970.
#include <cctype>
#include <cstring>
#include <string_view>

#include "esiUtil.h"

namespace {

constexpr size_t maxMaskLength = 256;

// Mask characters: @ upper-case letter, $ lower-case letter, # digit,
// & hexadecimal digit, ~ blank or digit, ? digit or a blank left for the
// next mask character, * the rest whatever it is; anything else literally.
bool matchesMask(const char* text, std::string_view mask) {
    if (mask.size() > maxMaskLength) {
        ESI_ERR("ESI: esiCheckMask: mask > 256");
        return false;
    }
    // Text and mask positions advance separately, since "?" can use up a mask character without
    // using up text.
    size_t at = 0;
    for (size_t m = 0; m < mask.size(); ++m) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const char want = mask[m];
        // Tested before the end of the text, so "*" also matches nothing: "####*" accepts a text
        // that stops right after the year.
        if (want == '*') return true;
        if (c == '\0') {
            ESI_DEBUG("ESI: esiCheckMask: text ends at %d", static_cast<int>(at));
            return false;
        }
        bool ok = false;
        switch (want) {
            case '@':
                ok = std::isupper(c);
                break;
            case '$':
                ok = std::islower(c);
                break;
            case '#':
                ok = std::isdigit(c);
                break;
            case '&':
                ok = std::isxdigit(c);
                break;
            case '~':
                ok = c == ' ' || std::isdigit(c);
                break;
            case '?':
                // With the mask "#? @$$", "6 Nov" leaves its blank for the mask's own blank, while
                // in "06 Nov" the "?" takes the 6.
                if (c == ' ') continue;  // the next mask character takes the blank
                ok = std::isdigit(c);
                break;
            default:
                ok = c == static_cast<unsigned char>(want);
                break;
        }
        if (!ok) {
            ESI_DEBUG("ESI: esiCheckMask: '%c' does not match '%c' at %d", c, want, static_cast<int>(at));
            return false;
        }
        ++at;
    }
    if (text[at] != '\0') {
        ESI_DEBUG("ESI: esiCheckMask: text longer than mask at %d", static_cast<int>(at));
        return false;
    }
    return true;
}

// Filled by one of the three readers, then range-checked by checkFields before implodeTime
// calculates with it. The month stays -1 when its name is unknown.
struct DateFields {
    int day = 0;
    int month = -1;  // 0 for January
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Reads a run of digits (at most maxDigits) at *at and moves past it.
int readNumber(const char*& at, int maxDigits) {
    // Gives 0 and does not move when no digit is there. Callers ask for at most four digits, so
    // the value cannot overflow.
    int value = 0;
    for (int i = 0; i < maxDigits && std::isdigit(static_cast<unsigned char>(*at)); ++i)
        value = value * 10 + (*at++ - '0');
    return value;
}

int monthIndex(const char* name) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (std::strncmp(name, months[i], 3) == 0) return i;
    return -1;
}

// hh:mm:ss at *at.
void readTime(const char*& at, DateFields& fields) {
    // The separators are stepped over unchecked; the mask matched beforehand guarantees that they
    // are there.
    fields.hour = readNumber(at, 2);
    ++at;
    fields.minute = readNumber(at, 2);
    ++at;
    fields.second = readNumber(at, 2);
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool checkFields(const DateFields& f, const char* original) {
    if (f.day < 1 || f.day > 31) {
        ESI_WARN("ESI: esiParseDate: day out of range: '%s'", original);
        return false;
    }
    // Seconds 60 and 61 pass, which leaves room for leap seconds; implodeTime simply adds them, so
    // 23:59:60 equals 00:00:00 of the next day.
    if (f.hour >= 24 || f.minute >= 60 || f.second >= 62) {
        ESI_WARN("ESI: esiParseDate: hour/min/sec out of range: '%s'", original);
        return false;
    }
    if (f.month < 0) {
        ESI_WARN("ESI: esiParseDate: invalid month: '%s'", original);
        return false;
    }
    // Months count from 0, so these are April, June, September and November, which have 30 days.
    if (f.day == 31 && (f.month == 3 || f.month == 5 || f.month == 8 || f.month == 10)) {
        ESI_WARN("ESI: esiParseDate: day out of range: '%s'", original);
        return false;
    }
    // 29 February passes for 2000, which is divisible by 400, but not for 1900, which is divisible
    // by 100 only.
    if (f.month == 1 && (f.day > 29 || (f.day == 29 && !isLeapYear(f.year)))) {
        ESI_WARN("ESI: esiParseDate: leapyear check failure: '%s'", original);
        return false;
    }
    return true;
}

// Days from 1970-01-01 to the given date of the Gregorian calendar.
int64_t daysSinceEpoch(int year, int month, int day) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    const int y = month < 2 ? year - 1 : year;
    const int era = y / 400;
    const int yearOfEra = y - era * 400;
    const int shiftedMonth = (month + 10) % 12;  // March is 0
    // Gives the days before the month plus the day, from 0 on 1 March. For 6 November the shifted
    // month is 8: (153 * 8 + 2) / 5 = 245, plus 5 is 250.
    const int dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 1 March of year 0 and
    // 1970-01-01. For 6 November 1994: 4 * 146097 + 144155 - 719468 = 9075.
    return static_cast<int64_t>(era) * 146097 + dayOfEra - 719468;
}

int64_t implodeTime(const DateFields& f) {
    // The readers let years from 1900 on through, so 1900 to 1969 are refused here.
    if (f.year < 1970) {
        ESI_WARN("ESI: esiDate: esiImplodeTime: invalid year: %d", f.year);
        return -1;
    }
    const int64_t days = daysSinceEpoch(f.year, f.month, f.day);
    if (days < 0) {
        ESI_WARN("ESI: esiDate: esiImplodeTime: invalid days: %d", static_cast<int>(days));
        return -1;
    }
    // The days are 64-bit, so the product does not overflow. 9075 days and 08:49:37 give 784080000
    // + 31777 = 784111777.
    return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// "06 Nov 1994 08:49:37 GMT" (or a one-digit day).
bool readRfc1123(const char* at, DateFields& f, const char* original) {
    f.day = readNumber(at, 2);
    ++at;
    f.month = monthIndex(at);
    at += 4;
    // Reads the first two year digits as the century, so years before 1900 fail; the position then
    // goes back two and all four digits are read.
    if (readNumber(at, 2) < 19) {
        ESI_WARN("ESI: esiParseDate: RFC 1123 format: year < 0: '%s'", original);
        return false;
    }
    at -= 2;
    f.year = readNumber(at, 4);
    ++at;
    readTime(at, f);
    return true;
}

// "06-Nov-94 08:49:37 GMT".
bool readRfc850(const char* at, DateFields& f) {
    f.day = readNumber(at, 2);
    ++at;
    f.month = monthIndex(at);
    at += 4;
    const int shortYear = readNumber(at, 2);
    // Two-digit years are split at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    f.year = shortYear < 70 ? 2000 + shortYear : 1900 + shortYear;
    ++at;
    readTime(at, f);
    return true;
}

// "Nov  6 08:49:37 1994".
bool readAsctime(const char* at, DateFields& f, const char* original) {
    f.month = monthIndex(at);
    at += 4;
    // A one-digit day is padded with a second blank, as in "Nov  6"; in "Nov 16" there is nothing
    // to skip.
    if (*at == ' ') ++at;
    f.day = readNumber(at, 2);
    ++at;
    readTime(at, f);
    ++at;
    if (readNumber(at, 2) < 19) {
        ESI_WARN("ESI: esiParseDate: asctime format: year < 0: '%s'", original);
        return false;
    }
    at -= 2;
    f.year = readNumber(at, 4);
    return true;
}

}  // namespace

int64_t esiParseDate(const char* text) {
    if (!text) return 0;
    const char* at = text;
    while (std::isspace(static_cast<unsigned char>(*at))) ++at;
    if (!*at) {
        ESI_WARN("ESI: esiParseDate: empty string: '%s'", text);
        return -1;
    }
    const char* blank = std::strchr(at, ' ');
    if (!blank) {
        ESI_WARN("ESI: esiParseDate: no space after weekday: '%s'", text);
        return -1;
    }
    // The weekday is dropped without a check, so "Sun," and "Sunday," are treated alike.
    const char* date = blank + 1;
    DateFields fields;
    bool read = false;
    // A text can fit only one of the three masks, and the mask that fits picks the reader. The
    // readers depend on the layout it has proved, so mask and reader must be changed together.
    if (matchesMask(date, "#? @$$ #### ##:##:## *")) {
        ESI_DEBUG("ESI: esiParseDate: RFC 1123 format");
        read = readRfc1123(date, fields, text);
    } else if (matchesMask(date, "##-@$$-## ##:##:## *")) {
        ESI_DEBUG("ESI: esiParseDate: RFC 850 format");
        read = readRfc850(date, fields);
    } else if (matchesMask(date, "@$$ ~# ##:##:## ####*")) {
        ESI_DEBUG("ESI: esiParseDate: asctime format");
        read = readAsctime(date, fields, text);
    } else {
        ESI_WARN("ESI: esiParseDate: unrecognized date format: '%s'", text);
        return -1;
    }
    if (!read || !checkFields(fields, text)) return -1;
    return implodeTime(fields);
}
