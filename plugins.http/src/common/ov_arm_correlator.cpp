// Correlators as text: the arm_correlator header carries a correlator as
// upper-case hexadecimal, two digits a byte; and the parent correlator a
// request arrives with, which comes from outside.
#include <cctype>
#include <cstring>

#include "ov_arm.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_log.h"
#include "ov_reqmetrics.h"

namespace {

constexpr size_t MAX_TEXT_LENGTH = 2 * ARM_CORR_MAX_LENGTH;
// Zeroing the length field and the bytes after it makes a correlator of
// length 0, which no agent takes for a parent.
constexpr size_t INVALID_PREFIX = 6;

bool rmTraceEnabled() {
    Config* config = ovConfig.load();
    return config && reqMetricsIsTraceEnabled(configGetReqMetrics(config));
}

// The first character that is not a hexadecimal digit, or null.
const char* firstNonHex(const char* text) {
    for (const char* at = text; *at; ++at)
        if (!std::isxdigit(static_cast<unsigned char>(*at))) return at;
    return nullptr;
}

unsigned digitValue(char c) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    unsigned value = c < 'A' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'A' + 10);
    return value & 0x0f;
}

}  // namespace

void _stringifyCorrelator(const arm_correlator_t* correlator, char* text) {
    if (!correlator || !text || !r_arm_get_correlator_length) return;
    arm_correlator_length_t length = 0;
    if (r_arm_get_correlator_length(correlator, &length) < 0 || length < 0) return;
    if (length > ARM_CORR_MAX_LENGTH) {
        OV_LOG_ERROR("ov_arm: _stringifyCorrelator: %d: %s: %d", 10,
                     "Correlator length > ARM_CORR_MAX_LENGTH: ", length);
        return;
    }
    static const char DIGITS[] = "0123456789ABCDEF";
    const auto* bytes = reinterpret_cast<const unsigned char*>(correlator->opaque);
    for (int i = 0; i < length; ++i) {
        text[2 * i] = DIGITS[bytes[i] >> 4];
        text[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
    }
    text[2 * length] = '\0';
    if (rmTraceEnabled())
        OV_LOG_DEBUG("ov_arm: _stringifyCorrelator: arm_correlator: %s", text);
    else
        OV_LOG_DEBUG("ov_arm: _stringifyCorrelator: arm_correlator: %d", 100);
}

// The header comes from the browser's side: a text that cannot be a
// correlator leaves one of length 0 rather than bytes nobody meant.
void _deStringifyCorrelator(arm_correlator_t* correlator, const char* text) {
    if (!correlator) return;
    if (!text) text = "";
    size_t length = std::strlen(text);
    const char* bad = nullptr;
    if (length % 2 != 0) {
        OV_LOG_ERROR("ov_arm: _deStringifyCorrelator: %d: %d: Odd length correlator", 10, static_cast<int>(length));
    } else if (length > MAX_TEXT_LENGTH) {
        OV_LOG_ERROR("ov_arm: _deStringifyCorrelator: %d: %d: %s", 20, static_cast<int>(length),
                     "Incoming Correlator too large");
    } else if ((bad = firstNonHex(text)) != nullptr) {
        OV_LOG_ERROR("ov_arm: _deStringifyCorrelator: %d: %d: %s", 30, static_cast<int>(bad - text),
                     "Incoming Correlator is not hexadecimal");
    } else if (length > 0) {
        auto* bytes = reinterpret_cast<unsigned char*>(correlator->opaque);
        for (size_t i = 0; i < length / 2; ++i)
            bytes[i] = static_cast<unsigned char>((digitValue(text[2 * i]) << 4) | digitValue(text[2 * i + 1]));
        return;
    }
    std::memset(correlator->opaque, 0, INVALID_PREFIX);
}

// The parent correlator of the incoming header, when it is one.  Besides
// the agent's own check, a correlator that declares more bytes than the
// header carried is refused: the agent would read bytes nobody sent.
bool armDecodeParent(ArmReqArgs* req, const char* parentText) {
    std::memset(&req->parentCorrelator, 0, sizeof req->parentCorrelator);
    _deStringifyCorrelator(&req->parentCorrelator, parentText);
    arm_correlator_length_t length = 0;
    arm_error_t rc = r_arm_get_correlator_length(&req->parentCorrelator, &length);
    if (rc < 0) {
        OV_LOG_WARN("ov_arm: armStart: %d: %d: r_arm_get_correlator_length", 17, rc);
        return false;
    }
    if (length < 1 || static_cast<size_t>(length) * 2 > std::strlen(parentText)) {
        OV_LOG_WARN("ov_arm: armStart: %d: Invalid Parent Correlator: %s", 19, parentText);
        return false;
    }
    return true;
}
