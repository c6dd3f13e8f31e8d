// Slow start: a server that comes back up, or that a reload adds, takes a
// share of the new requests that grows linearly from nothing to its weight
// over its group's SlowStart seconds.  Requests that session affinity binds
// to it are not held back.
//
// When the ramp began is the farm's (the server's shared slot) with shared
// state, so every process ramps the same server at once; the remainders of
// the weight arithmetic stay per process, like the weights themselves.
#pragma once

#include <cstdint>

struct Server;
struct ServerGroup;

constexpr uint32_t SLOW_START_FULL = 1000;  // a ramp share in thousandths

// Notes that the server came up at `now` (marked up after being down); its
// ramp starts here.  Called where the server is marked up, with the mutex
// of its group held.
void serverNoteUp(Server* server, int64_t now);
// When the server's ramp began; 0 when it has none (it was there at start).
int64_t serverUpSince(const Server* server);

// The part of its weight the server has at `now`, in thousandths:
// SLOW_START_FULL when slowStart is 0, the server has no ramp or the ramp
// is over.
uint32_t serverSlowStartPermille(const Server* server, int32_t slowStart, int64_t now);
// A round-robin refill's share for the server, scaled by its ramp; the part
// of a pick that does not make a whole one is carried to the next refill,
// so that over the ramp the picks follow the ramped weight exactly.  The
// caller holds the group's mutex.
int64_t serverSlowStartShare(Server* server, int64_t share, uint32_t permille);
// Random selection: whether a drawn server with this ramp takes the
// request (a draw with probability permille / 1000).
bool serverSlowStartAdmits(uint32_t permille, int64_t requestTime);

int serverGroupSetSlowStart(ServerGroup* group, int32_t seconds);
int32_t serverGroupGetSlowStart(const ServerGroup* group);
