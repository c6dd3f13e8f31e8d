// A browser request as request metrics see it: the RequestInfo with its
// pool, URI and client address, released with the test.
#pragma once

#include <string>

#include "lib_mpool.h"
#include "ov_request_info.h"

class MeasuredRequest {
public:
    MeasuredRequest(std::string uri, std::string clientAddress)
        : uri_(std::move(uri)), address_(std::move(clientAddress)) {
        requestInfoInit(&info_);
        info_.pool = mpoolCreate();
        info_.uri = uri_.c_str();
        info_.extRequestInfo.remoteAddr = address_.c_str();
    }
    ~MeasuredRequest() { mpoolDestroy(info_.pool); }
    MeasuredRequest(const MeasuredRequest&) = delete;
    MeasuredRequest& operator=(const MeasuredRequest&) = delete;

    RequestInfo* info() { return &info_; }

private:
    std::string uri_;
    std::string address_;
    RequestInfo info_{};
};
