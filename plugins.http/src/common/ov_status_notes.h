// What the status page tells about the configuration's life in this
// process: the file, when it was loaded, and the last reload that failed.
#pragma once

#include <cstdint>
#include <string>

struct ConfigNotes {
    std::string file;
    int64_t loadedAt = 0;
    std::string lastError;  // empty while no load has failed
    int64_t lastErrorAt = 0;
};

void statusNoteLoaded(const char* file, int64_t when);
void statusNoteLoadFailed(const char* file, int64_t when, const std::string& why);
ConfigNotes statusConfigNotes();
