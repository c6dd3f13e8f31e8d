// The one result-code space shared by the core, the HTTP and stream layers
// and the host callbacks.  0 is success.
#pragma once

enum OVResult : int {
    OV_OK = 0,
    OV_DECLINED = 1,
    OV_SERVER_ERROR = 2,
    OV_FAILED = 3,
    OV_NO_SERVER = 4,
    OV_OS_ERROR = 5,
    OV_BAD_REQUEST = 6,
    OV_CLIENT_ERROR = 7,
    OV_SERVER_BUSY = 8,
    OV_POST_TOO_LARGE = 9,
    OV_RETRY = 10,
    OV_NO_RETRY = 11,
    OV_UNTRUSTED_PROXY = 12,
    OV_DOWN_NO_RETRY = 13,
    OV_TIMEOUT_NO_RETRY = 14,
    OV_TIMEOUT_DOWN_NO_RETRY = 15,
    OV_NOT_HANDLED = 16,
    OV_DWLM_UPDATED = 23,
    OV_DWLM_NOT_UPDATED = 24,
};

// Partition-table state of one request (RequestInfo::dwlmStatus).
enum DwlmStatus : int {
    DWLM_NONE = 20,
    DWLM_SERVER_FOUND = 21,
    DWLM_GET_TABLE = 22,
    DWLM_TABLE_UPDATED = 23,
    DWLM_TABLE_NOT_RECEIVED = 24,
    DWLM_NO_SERVER = 25,
    DWLM_RETRY_NEXT = 26,
};
