// The agent's correlators: what they carry, their bytes, and their text in
// the records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ov_arm_types.h"

namespace arm4 {

// Bytes 0-1 length (network order), 2 format, 3 flags, 4-7 process id,
// 8-15 transaction handle, 16-23 the first half of the transaction id.
constexpr int CORRELATOR_LENGTH = 24;
constexpr uint8_t CORRELATOR_FORMAT = 1;
constexpr uint8_t CORRELATOR_FLAG_APP_TRACE = 1;
constexpr uint8_t CORRELATOR_FLAG_AGENT_TRACE = 2;

struct CorrelatorContent {
    uint8_t flags = 0;
    uint32_t pid = 0;
    int64_t tranHandle = 0;
    int64_t tranIdHalf = 0;
};

void writeCorrelator(const CorrelatorContent& content, arm_correlator_t* correlator);

// The length a correlator declares; null when it declares one no
// correlator can have (above ARM_CORR_MAX_LENGTH, or below its own length
// field).  0 is a valid length: the null correlator.
std::optional<int> correlatorLength(const arm_correlator_t* correlator);

// Ours, when the correlator is one this agent made (of any process).
std::optional<CorrelatorContent> readCorrelator(const arm_correlator_t* correlator);

// The declared bytes as upper-case hexadecimal; empty for the null
// correlator.  The caller has checked the length.
std::string correlatorHex(const arm_correlator_t* correlator, int length);

}  // namespace arm4
