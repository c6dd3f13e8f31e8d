// A load generator of our own: threads, each with one keep-alive connection,
// sending requests one after the other and checking every answer.
#pragma once

#include <string>

namespace e2etest {

struct LoadResult {
    int succeeded = 0;
    int failed = 0;
    std::string firstFailure;  // what went wrong first, for the test's message
};

// `connections` threads each send `requestsPerConnection` GETs of `path`;
// an answer counts as success when it is 200 and its body contains `expect`.
LoadResult runLoad(int port, int connections, int requestsPerConnection, const std::string &path,
                   const std::string &expect);

}  // namespace e2etest
