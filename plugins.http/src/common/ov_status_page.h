// The plug-in's own status page: a request for the configuration's
// StatusPath is answered by the plug-in, through the host's callbacks,
// for clients in StatusAllowFrom (loopback when it is not set).
#pragma once

struct Config;
struct OVRequest;
struct RequestInfo;

// Whether the request's path is the configuration's status path.
bool statusPageWanted(const Config* config, const RequestInfo* info);
// Answers a request statusPageWanted accepted: 200 with the page (HTML, or
// ?format=prometheus / ?format=json), 403 for a client that may not see it.
// The host's extended information (the client's address) must be read.
int statusPageAnswer(OVRequest* request);
