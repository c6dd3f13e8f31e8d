// Address ranges of StatusAllowFrom and the test of a client's address.
#include "ov_status_access.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

bool parseAddress(const std::string& text, AddressRange* range) {
    in6_addr v6{};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        range->v6 = false;
        std::memcpy(range->address.data(), &v4, 4);
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(v6.s6_addr, mappedPrefix, 12) == 0) {
            range->v6 = false;
            std::memcpy(range->address.data(), v6.s6_addr + 12, 4);
        } else {
            range->v6 = true;
            std::memcpy(range->address.data(), v6.s6_addr, 16);
        }
        return true;
    }
    return false;
}

// Without a slash, substr takes the whole entry and the prefix is the full length, a single
// address. The limit follows the stored family, so an IPv4-mapped entry takes a prefix of 0 to 32.
bool parseRange(const std::string& entry, AddressRange* range) {
    const size_t slash = entry.find('/');
    if (!parseAddress(entry.substr(0, slash), range)) return false;
    const int bits = range->v6 ? 128 : 32;
    range->prefix = bits;
    if (slash == std::string::npos) return true;
    const std::string prefix = entry.substr(slash + 1);
    // Digits only and at most three of them: this refuses "/", "/-8" and "/+8", and keeps atoi
    // within range.
    if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos)
        return false;
    range->prefix = std::atoi(prefix.c_str());
    return range->prefix <= bits;
}

bool matches(const AddressRange& range, const AddressRange& client) {
    if (range.v6 != client.v6) return false;
    const int whole = range.prefix / 8;
    if (std::memcmp(range.address.data(), client.address.data(), static_cast<size_t>(whole)) != 0) return false;
    const int rest = range.prefix % 8;
    // Needed for /128 too, where whole is 16 and address[16] would lie past the array.
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (range.address[whole] & mask) == (client.address[whole] & mask);
}

}  // namespace

// Null or blank text succeeds with an empty list. On failure the entries before the bad one stay
// in the list.
bool parseAddressRanges(const char* text, std::vector<AddressRange>* ranges, std::string* bad) {
    ranges->clear();
    const std::string all = text ? text : "";
    size_t pos = 0;
    while (pos < all.size()) {
        const size_t start = all.find_first_not_of(" \t\r\n,", pos);
        if (start == std::string::npos) break;
        size_t end = all.find_first_of(" \t\r\n,", start);
        if (end == std::string::npos) end = all.size();
        const std::string entry = all.substr(start, end - start);
        AddressRange range;
        if (!parseRange(entry, &range)) {
            if (bad) *bad = entry;
            return false;
        }
        ranges->push_back(range);
        pos = end;
    }
    return true;
}

// Built on the first call and kept for the life of the process, so the reference stays valid.
const std::vector<AddressRange>& loopbackRanges() {
    static const std::vector<AddressRange> ranges = [] {
        std::vector<AddressRange> loopback;
        parseAddressRanges("127.0.0.0/8 ::1", &loopback, nullptr);
        return loopback;
    }();
    return ranges;
}

// A null or unreadable address is refused, and an empty list admits nobody.
bool addressAllowed(const std::vector<AddressRange>& ranges, const char* address) {
    if (!address) return false;
    std::string text = address;
    // A scoped IPv6 address ("fe80::1%eth0") is judged by its address.
    if (const size_t percent = text.find('%'); percent != std::string::npos) text.erase(percent);
    AddressRange client;
    if (!parseAddress(text, &client)) return false;
    for (const AddressRange& range : ranges)
        if (matches(range, client)) return true;
    return false;
}
