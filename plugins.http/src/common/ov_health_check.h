// Active health checks of the servers that have a HealthCheckURI: one
// checker thread per serving process, started when the process starts to
// serve with checks in its configuration (or when a reload brings the
// first) and stopped (joined) before it ends or restarts.  With shared state
// only the process that holds the segment's health-check lease checks, so
// the web server checks each server once per interval whatever its number
// of processes; a process that dies loses the lease to another.  Without
// shared state every process checks for itself.
//
// Each round the thread takes the current configuration, so a reload
// changes what it checks; with checks in the configuration it also looks
// for a changed configuration file as a request would.  A server failing
// HealthCheckFall checks in a row is marked down for requests
// (serverHealthMarkDown) and stays down until HealthCheckRise good checks
// in a row mark it up.
#pragma once

struct Config;

// At the start of a serving process (the web server's child init); a
// second call while the thread runs does nothing.  The thread starts at
// once when the current configuration checks a server, or else with the
// first such configuration that a reload puts in place.
void healthCheckStart();
// A configuration was put in place (a reload): starts the thread of a
// started process when the configuration checks a server.
void healthCheckFollow(Config* config);
// At the end of a serving process: the thread ends, a check in progress is
// cut short, and the lease is given up.
void healthCheckStop();
