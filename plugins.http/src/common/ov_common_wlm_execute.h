// Forwarding for a configuration whose workload-management library names
// the destinations of each request.
#pragma once

struct OVRequest;

// Tries the destinations that wlmExecute kept in the request's record, in
// order, one attempt each, through transports of the process-wide cache;
// a result code as orvaneWriteRequestReadResponse gives.  On 0 the head of
// the answer is in the request's client, ready to be relayed.
int orvaneWlmWriteRequestReadResponse(OVRequest* request);
