// What a configuration load decides for each of its servers beyond the
// file's settings: whether the server ramps up (slow start) and whether it
// drains.
#pragma once

struct Config;

// Called once the loaded configuration is bound to the shared segment and
// before it is published; `previous` is the configuration it replaces (null
// at the first load) and `atStart` is set for the web server's start-up
// load.
//
// Slow start: a server that the previous configuration did not have (with
// shared state: whose slot this load claimed) ramps from now, except at
// start.  A server it keeps goes on with its ramp.
// Drain: a load applies a server's Drain attribute when it differs from
// the one the previous load applied, so that a reload that leaves the
// attribute as it was keeps what the status page set.
void serverStatesOnLoad(Config* loaded, Config* previous, bool atStart);
