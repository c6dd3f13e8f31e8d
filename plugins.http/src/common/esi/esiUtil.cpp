/*
 * Keeps the engine's settings in separate atomics and supplies the C-style memory and text
 * helpers. esiUtilInit stores the callback table and the threshold before anything else, because
 * its own trace lines already go through them. Readers load each setting by itself, so a request
 * that runs during a reload can see a new value beside an old one. Memory handed out comes from
 * calloc or strdup, which is why the single esiFree fits both.
 */
#include "esiUtil.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

namespace {

std::atomic<const EsiCallBacks*> callbacksNow{nullptr};
// At 1 only ESI_ERR passes its test (1 > 0); ESI_WARN needs at least 2.
std::atomic<int> logThreshold{1};
std::atomic<int> maxIncludeDepth{10};
std::atomic<const char*> deviceName{nullptr};
std::atomic<const char*> capabilities{nullptr};
std::atomic<int64_t> currentTime{0};

// Device names and capability strings are few (one per configured name), so
// every one ever set is kept: a request thread still holding the previous
// name after a reload never reads freed memory.
const char* internText(const std::string& text) {
    static std::mutex internMutex;
    static std::set<std::string> interned;
    std::lock_guard<std::mutex> guard(internMutex);
    // A set never moves its elements, so the pointer survives later inserts; a text already
    // present yields the existing entry, so reloading the same name does not make the set grow.
    return interned.insert(text).first->c_str();
}

}  // namespace

int esiUtilInit(const char* name, int depth, int threshold, const EsiCallBacks* callbacks) {
    // Release here pairs with acquire in esiGetCallbacks: a thread that sees the new pointer also
    // sees the table's contents. Only the pointer is stored, so the table must outlive its use.
    callbacksNow.store(callbacks, std::memory_order_release);
    logThreshold.store(threshold, std::memory_order_release);
    ESI_TRACE("ESI: esiUtilInit enter");
    maxIncludeDepth.store(depth, std::memory_order_release);
    // By now the callbacks, threshold and depth are already replaced; only the device name and
    // capabilities keep their former values.
    if (!name) return -1;
    try {
        const std::string device(name);
        deviceName.store(internText(device), std::memory_order_release);
        capabilities.store(internText(device + "=\"ESI/1.0+\""), std::memory_order_release);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    ESI_TRACE("ESI: esiUtilInit exit");
    return 0;
}

const EsiCallBacks* esiGetCallbacks() { return callbacksNow.load(std::memory_order_acquire); }
int esiGetLogThreshold() { return logThreshold.load(std::memory_order_acquire); }
const char* esiGetMyName() { return deviceName.load(std::memory_order_acquire); }
const char* esiGetMyCapabilities() { return capabilities.load(std::memory_order_acquire); }
int esiGetMaxIncludeDepth() { return maxIncludeDepth.load(std::memory_order_acquire); }
uint32_t esiGetMyPid() { return static_cast<uint32_t>(getpid()); }
// Zero until the first esiUpdateCurTime, and then as old as the latest call of it.
int64_t esiGetCurTime() { return currentTime.load(std::memory_order_relaxed); }
void esiUpdateCurTime() { currentTime.store(static_cast<int64_t>(std::time(nullptr)), std::memory_order_relaxed); }

void* esiMalloc(size_t size) {
    // calloc may return null for a size of zero, which would look like a failure, so at least one
    // byte is requested.
    void* block = std::calloc(1, size ? size : 1);
    if (!block) ESI_ERR("ESI: esiMalloc: malloc failure");
    return block;
}

char* esiStrDup(const char* text) {
    if (!text) return nullptr;
    char* copy = strdup(text);
    if (!copy) ESI_ERR("ESI: esiStrdup: strdup failure");
    return copy;
}

void esiFree(void* pointer) { std::free(pointer); }

char* esiStrJoin(const char* a, char separator, const char* b) {
    if (!a || !*a) return esiStrDup(b);
    if (!b || !*b) return esiStrDup(a);
    const size_t lengthA = std::strlen(a);
    const size_t lengthB = std::strlen(b);
    // Two bytes more than the texts, for the separator and the end: "a=1" and "b=2" take 3 + 3 + 2
    // = 8. The end is never written because esiMalloc zero-fills.
    char* joined = static_cast<char*>(esiMalloc(lengthA + lengthB + 2));
    if (!joined) return nullptr;
    std::memcpy(joined, a, lengthA);
    joined[lengthA] = separator;
    std::memcpy(joined + lengthA + 1, b, lengthB);
    return joined;
}

const char* esiStrVal(const char* text) { return text ? text : "null"; }

char* esiSkip(char* text, char c) {
    if (!text) return nullptr;
    char* found = std::strchr(text, c);
    // strchr finds the terminator when asked for a zero byte; the position after it would lie
    // outside the text.
    if (!found || c == '\0') return nullptr;
    *found = '\0';
    return found + 1;
}

char** esiNameListCreate(const char* text) {
    if (!text) text = "";
    // Count the words and their bytes first, so that the array and the texts
    // share one block.
    size_t words = 0;
    size_t bytes = 0;
    for (const char* p = text; *p;) {
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        ++words;
        while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p, ++bytes;
        // One more byte for the word's terminator: "ab c" counts 2 words and 3 + 2 = 5 bytes.
        ++bytes;
    }
    // The pointers come first so that they are aligned; one extra holds the closing null.
    const size_t arrayBytes = (words + 1) * sizeof(char*);
    char** names = static_cast<char**>(esiMalloc(arrayBytes + bytes));
    if (!names) return nullptr;
    char* out = reinterpret_cast<char*>(names) + arrayBytes;
    size_t index = 0;
    // This pass must split words exactly as the counting pass did, or the copies would overrun the
    // block.
    for (const char* p = text; *p;) {
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        names[index++] = out;
        while (*p && !std::isspace(static_cast<unsigned char>(*p))) *out++ = *p++;
        *out++ = '\0';
    }
    names[index] = nullptr;
    return names;
}

// The words lie in the same block as the array, so one release frees both and a single word must
// not be freed by itself.
void esiNameListDestroy(char** names) { esiFree(names); }
