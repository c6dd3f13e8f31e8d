// The configuration's life as the status page reports it.
#include "ov_status_notes.h"

#include <mutex>

namespace {

// Keeps one record of configuration loads for the process behind a mutex; a successful load leaves
// the last error in place, and readers get a copy made under the lock.
std::mutex notesMutex;
ConfigNotes notes;

}  // namespace

void statusNoteLoaded(const char* file, int64_t when) {
    std::lock_guard lock(notesMutex);
    notes.file = file ? file : "";
    notes.loadedAt = when;
}

void statusNoteLoadFailed(const char* file, int64_t when, const std::string& why) {
    std::lock_guard lock(notesMutex);
    notes.file = file ? file : "";
    notes.lastError = why;
    notes.lastErrorAt = when;
}

ConfigNotes statusConfigNotes() {
    std::lock_guard lock(notesMutex);
    return notes;
}
