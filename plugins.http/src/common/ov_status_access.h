// Who may read the status page: addresses and CIDR ranges, IPv4 and IPv6.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct AddressRange {
    bool v6 = false;
    std::array<uint8_t, 16> address{};  // IPv4 in the first four bytes
    int prefix = 0;                     // bits that must match
};

// Parses a list separated by blanks and commas ("127.0.0.1 ::1,10.0.0.0/8").
// False, with the offending entry in `bad`, when an entry is not an address
// or a range.
bool parseAddressRanges(const char* text, std::vector<AddressRange>* ranges, std::string* bad);
// The loopback ranges 127.0.0.0/8 and ::1, used when nothing is configured.
const std::vector<AddressRange>& loopbackRanges();
// Whether the textual address (as the host reports the client's) lies in
// one of the ranges.  An IPv4-mapped IPv6 address matches IPv4 ranges.
bool addressAllowed(const std::vector<AddressRange>& ranges, const char* address);
