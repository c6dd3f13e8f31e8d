// Ties the servers of a configuration to their slots in the shared segment
// as the configuration is loaded.
#pragma once

struct Config;

// With the configuration's SharedState on, gives every server of every
// group (cluster-address servers included) its slot, making the segment
// first when `mayCreate` (the start-up load in the parent process).  A
// server that gets no slot keeps its own state in this process, with a log
// line saying why.  Dead processes' holdings are taken back first, so a
// reload also frees what a crashed child left behind.
void sharedStateBindConfig(Config* config, bool mayCreate);
