// The core's working record of one browser request, threaded through every
// step from routing to the end of the request.
#pragma once

#include <cstdint>

#include "ov_server_tried.h"

struct Config;
struct HTClient;
struct ListElement;
struct RequestInfo;
struct Server;
struct ServerGroup;
struct Transport;
struct VHostGroup;

struct OVRequest {
    RequestInfo* requestInfo;
    VHostGroup* vhostGroup;
    ServerGroup* serverGroup;
    Server* server;
    Config* config;  // the request holds one reference on it
    Transport* transport;
    HTClient* client;
    void* wlmInfo;
    const char* affinityCookie;
    const char* affinityURL;
    ListElement* rrPosition;  // private round-robin cursor
    int32_t rrCount;
    TriedServers tried;  // servers this request's attempts went to
};

int requestInit(OVRequest* request);

int requestSetRequestInfo(OVRequest* request, RequestInfo* info);
RequestInfo* requestGetRequestInfo(const OVRequest* request);
int requestSetVhostGroup(OVRequest* request, VHostGroup* group);
VHostGroup* requestGetVhostGroup(const OVRequest* request);
int requestSetServerGroup(OVRequest* request, ServerGroup* group);
ServerGroup* requestGetServerGroup(const OVRequest* request);
int requestSetServer(OVRequest* request, Server* server);
Server* requestGetServer(const OVRequest* request);
int requestSetConfig(OVRequest* request, Config* config);
Config* requestGetConfig(const OVRequest* request);
int requestSetTransport(OVRequest* request, Transport* transport);
Transport* requestGetTransport(const OVRequest* request);
int requestSetClient(OVRequest* request, HTClient* client);
HTClient* requestGetClient(const OVRequest* request);
void* requestGetWLMInfo(const OVRequest* request);
int requestSetAffinityCookie(OVRequest* request, const char* name);
const char* requestGetAffinityCookie(const OVRequest* request);
int requestSetAffinityURL(OVRequest* request, const char* name);
const char* requestGetAffinityURL(const OVRequest* request);

// A heap request with its own RequestInfo, pool, configuration reference
// and client, for hosts that issue requests of their own.
OVRequest* requestCreate();
// A second request for the same browser request, from its pool; shares the
// RequestInfo and configuration reference.
OVRequest* requestDup(OVRequest* request);
// Ends and frees a request made by requestCreate; null accepted.
int requestDestroy(OVRequest* request);
