/*
 * Gives the entry points their common ground: conversion and derivation of ids, the one agent of
 * the process, and the two ends of a record. A recording call takes agentState(), locks its mutex,
 * opens a line with recordOf, adds its own fields and returns through emit, which appends the
 * finished line.
 */
#include "agent_state.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace arm4 {

// The copy is needed because std::array has the ordering that the std::map keys rely on.
IdKey keyOf(const arm_id_t& id) {
    IdKey key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = id.uint8[i];
    return key;
}

arm_id_t idOf(const IdKey& key) {
    arm_id_t id;
    for (size_t i = 0; i < key.size(); ++i) id.uint8[i] = key[i];
    return id;
}

std::string idHex(const arm_id_t& id) {
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : id.uint8) {
        // The high half comes first, so the byte 0xA7 becomes "A7".
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0f];
    }
    return text;
}

namespace {

// The seed is a parameter so that idForName can hash the same text twice from different starting
// points.
uint64_t fnv1a(const std::string& text, uint64_t seed) {
    uint64_t hash = seed;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

}  // namespace

arm_id_t idForName(const std::string& scope, const std::string& name) {
    // The zero byte keeps the two parts apart: without it, scope "ab" with name "c" would hash
    // like scope "a" with name "bc".
    std::string text = scope + '\0' + name;
    uint64_t high = fnv1a(text, 14695981039346656037ULL);
    uint64_t low = fnv1a(text, high ^ 0x9e3779b97f4a7c15ULL);
    arm_id_t id;
    for (int i = 0; i < 8; ++i) {
        // The highest byte goes first: i = 0 shifts by 56 and i = 7 by 0, so the id's bytes are
        // the same on hosts of either byte order.
        id.uint8[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
        id.uint8[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
    }
    return id;
}

AgentState& agentState() {
    // The language runs this initialisation once, even when several threads make the first call
    // together.
    static AgentState* state = new AgentState;
    return *state;
}

JsonLine recordOf(const char* event) {
    // Wall time is cut to whole milliseconds: 5 s and 250999999 ns give 5250.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    JsonLine line;
    line.text("event", event)
        .number("pid", getpid())
        .number("tid", static_cast<int64_t>(syscall(SYS_gettid)))
        .number("time_ms", static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    return line;
}

arm_error_t emit(AgentState& state, JsonLine& line, arm_error_t rc) {
    line.number("rc", rc);
    state.recorder.append(line.finish());
    return rc;
}

// Setting the system clock does not make this clock jump, so differences between two readings can
// serve as durations.
int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

const char* statusName(arm_tran_status_t status) {
    switch (status) {
        case ARM_STATUS_GOOD:
            return "GOOD";
        case ARM_STATUS_ABORTED:
            return "ABORTED";
        case ARM_STATUS_FAILED:
            return "FAILED";
        case ARM_STATUS_UNKNOWN:
            return "UNKNOWN";
        default:
            return "INVALID";
    }
}

}  // namespace arm4
