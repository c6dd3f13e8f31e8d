// The request core's entry points: initialisation and reload, the request
// lifecycle, route matching and the construction of the outgoing request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct Config;
struct HTRequest;
struct Mutex;
struct OVRequest;
struct RequestInfo;
struct UriGroup;
struct VHostGroup;

// Arguments a host gives to initialisation.
struct OrvaneInitArgs {
    const char* configFilename;
    const char* webServerDescription;  // printed in the log banner
    // A configuration test of the web server: the file is judged, its
    // messages (warnings included) go to the host's console, and the live
    // server's plug-in log is left alone.
    int configCheckOnly = 0;
};

using RequestHandlerFunc = int (*)(OVRequest* request);

// Process-wide state of the core.
// Swapped under configMutex by a load; read by request threads.
extern std::atomic<Config*> ovConfig;
extern Mutex* configMutex;
extern Mutex* reqMetricsMutex;
// Forwards a prepared request and relays the answer; replaced by ESI.
extern std::atomic<RequestHandlerFunc> requestHandler;

// Initialisation and configuration reload.
int orvaneInit(const OrvaneInitArgs* args);
int orvaneUpdateConfig();
int orvaneCheckConfig(RequestInfo* info, Config* config);
Config* orvaneGetConfig();
int orvaneReleaseConfig(Config* config);
int orvaneGetConfigFilename(char* buffer, size_t size);

// Request lifecycle.
int orvaneHandleRequest(RequestInfo* info);
int orvaneBeginRequest(OVRequest* request);
int orvaneEndRequest(OVRequest* request);
void orvaneCloseConnection(OVRequest* request);
int orvaneRequestHandler(OVRequest* request);

// Route matching.
int orvaneShouldHandleRequest(RequestInfo* info);
int orvaneFindServerGroup(OVRequest* request);
int orvaneVhostMatch(VHostGroup* group, const char* host, int port, int* score, int* exact);
int orvaneUriMatch(UriGroup* group, const char* uri, int* score, int* exact, const char** cookieName,
                   const char** urlName);
int orvanePortNumberForMatching(RequestInfo* info);

// The outgoing request.
int orvaneCreateClient(OVRequest* request, int removeSpecialHeaders, int postSizeLimit);
int orvaneAddSpecialHeaders(RequestInfo* info, HTRequest* request, int trustedProxyEnabled, const Config* config);
const char* orvaneGetPortForAppServer(RequestInfo* info, const Config* config);
int checkIfRequestIsFromTrustedProxy(OVRequest* request);

// Forwarding and the reply (with retry over the group's servers).
int orvaneWriteRequestReadResponse(OVRequest* request, int64_t ioTimeout, int reuseStream);
// Results that end the request with the answer (0) or with a failure that
// another server (or destination) cannot mend: the browser's faults, and
// failures that must not be sent again.
bool orvaneResultEndsRequest(int rc);
int orvaneReplyToBrowser(OVRequest* request);

// ---- Servers, transports and connections; forwarding with retry; the
// reply; session affinity and partition tables ------------------------------

struct HTClient;
struct List;
struct MPool;
struct Stream;
struct Transport;

// The server of the next attempt (affinity, cluster address, load balancing).
int orvaneFindServer(OVRequest* request);
// The transport of the chosen server for the browser's scheme.
int orvaneFindTransport(OVRequest* request);
// A pooled or new connection on transport; rc receives 0, 2 or 5 and isNew
// whether the connection was opened now.  Time-outs in seconds.
// config is the one the request took at its start.
Stream* orvaneGetStream(Transport* transport, RequestInfo* info, int* rc, int* isNew, int64_t connectTimeout,
                        int64_t ioTimeout, int useExtendedHandshake, int64_t connectionTTL, const Config* config);
// 1 when the back end accepted the extended handshake, else 0.
int orvaneExtendedHandshake(Stream* stream);
// 1 when an idle socket is readable (closed by the peer or holding stray data).
int orvaneSocketIsClosed(int socket);
void maybeDisableNagling(int socket, const Config* config);
// Destroys every idle stream of the transport's pool.
void closeKeepAliveStreams(Transport* transport);

// One attempt on the request's server and transport.
int orvaneExecute(OVRequest* request, int waitForContinue, int64_t connectTimeout, int64_t ioTimeout,
                  int useExtendedHandshake, int64_t connectionTTL, int useExistingStream);
// Classifies a failed read of the answer's head.
int ServerActionfromReadRC(OVRequest* request, HTClient* client, int timedOut);

// The configuration's ChunkedResponse flag; 0 without a configuration.
int orvaneGetChunkedResponse();

// Session affinity and partition tables.
int orvaneHandleSessionAffinity(OVRequest* request);
// Both modify text (a pool copy) while they work; the lists are the
// caller's (listDestroy) and hold pool texts.
List* orvaneParseSessionID(MPool* pool, char* text, const char* name);
List* orvaneParseCloneIDs(MPool* pool, char* text, char separator);
void getPartitionTableForServerGroup(OVRequest* request);
int orvaneGetDWLMTable(Stream* stream, const char* version);

// Calls the host's set_state callback when the host has one and the request
// carries a callback argument.
void orvaneSetState(RequestInfo* info, int state);
// The client and URL parts of "[%s:/%s]" failure lines: the outgoing
// request's $OVRH (else $OVRA) header and its URL without the leading slash.
const char* orvaneLogClient(OVRequest* request);
const char* orvaneLogURL(OVRequest* request);
