// Partition tables: parsing of the table text a back end sends, storage in
// the group with its version, and the lookup of a partition's clone id.
#include <cstring>
#include <new>

#include "lib_mutex.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_server_group.h"

namespace {

// Appends a pair made of [partitionStart, partitionEnd) and [cloneStart,
// cloneEnd); 0 when memory runs out.
int appendPair(List* list, const char* partitionStart, const char* partitionEnd, const char* cloneStart,
               const char* cloneEnd) {
    PCPair* pair = nullptr;
    try {
        // The pair owns copies of both strings, so the table does not depend on the parsed text
        // after this call.
        pair = new PCPair{std::string(partitionStart, partitionEnd), std::string(cloneStart, cloneEnd)};
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // Until the list has accepted the pair, this function owns it and must delete it on failure;
    // afterwards the list's destroy function frees it.
    if (!listAddToTail(list, pair)) {
        delete pair;
        return 0;
    }
    OV_LOG_DEBUG("ov_common: ParsePartitionIDs: Adding partitionID / clone pair '%s' : '%s'", pair->partitionID.c_str(),
                 pair->cloneID.c_str());
    return 1;
}

bool sameVersion(const std::optional<std::string>& stored, const char* version) {
    // Two missing versions are equal, and a missing one differs from any present one, even an
    // empty string.
    if (!stored || !version) return !stored && !version;
    return *stored == version;
}

// Replaces table and version; the caller holds the group's mutex.  0 when
// the text cannot be parsed (nothing changes then).
int installTable(ServerGroup* group, const char* tableText, const char* versionText) {
    // Parsing comes first, so a failure leaves the old table and version in place.
    List* table = ParsePartitionIDs(tableText);
    if (!table) return 0;
    try {
        // Copying the version is the last step that can run out of memory. It is done before the
        // group is touched, and the swap itself allocates nothing, so table and version change
        // together or not at all.
        std::optional<std::string> version;
        if (versionText) version.emplace(versionText);
        group->dwlmVersion.swap(version);
    } catch (const std::bad_alloc&) {
        listDestroy(table);
        return 0;
    }
    // Frees the old pairs too. A clone id pointer obtained earlier from
    // serverGroupMatchPartitionID is invalid from here on.
    listDestroy(group->partitionTable);
    group->partitionTable = table;
    return 1;
}

}  // namespace

// Turns "p1:a;p2:b" into the pairs p1/a and p2/b, in text order. The caller owns the list. Null
// means missing text or no memory; text without a colon gives an empty list, which installTable
// accepts as a table.
List* ParsePartitionIDs(const char* text) {
    if (!text) return nullptr;
    OV_LOG_DEBUG("ov_common: ParsePartitionIDs: Parsing partitionID pair from '%s'", text);
    List* list = listCreate();
    if (!list) return nullptr;
    // Set before the first pair is added, so that destroying a half-filled list on failure also
    // frees its pairs.
    listSetDestroyFunc(list, pcPairDestroyData);

    const char* pairStart = text;
    const char* colon = std::strchr(text, ':');
    while (colon) {
        const char* nextColon = std::strchr(colon + 1, ':');
        const char* semicolon = std::strchr(colon, ';');
        // A colon inside the clone id of the pair before ("a:b:c;d") lies
        // before the next pair's start and begins no pair of its own.
        if (colon >= pairStart) {
            // The last pair needs no closing semicolon; its clone id then runs to the end of the
            // text.
            const char* cloneEnd = semicolon ? semicolon : colon + std::strlen(colon);
            if (!appendPair(list, pairStart, colon, colon + 1, cloneEnd)) {
                OV_LOG_ERROR(
                    "ov_common: ParsePartitionIDs: Failed to allocate space for clone id "
                    "from pool");
                listDestroy(list);
                return nullptr;
            }
            if (semicolon) pairStart = semicolon + 1;
        }
        colon = nextColon;
    }
    OV_LOG_DEBUG("ov_common: ParsePartitionIDs: Returning partitionID / cloneid pair list");
    return list;
}

int pcPairDestroy(PCPair* pair) {
    if (!pair) return 1;
    OV_LOG_DEBUG("ov_server: pcPairDestroy: Destroying PCPairings");
    delete pair;
    return 1;
}

// Gives pcPairDestroy the void* signature that the list expects of its destroy function.
void pcPairDestroyData(void* pair) { pcPairDestroy(static_cast<PCPair*>(pair)); }

// Installs the table whatever its version. The result is dropped, so a caller does not learn that
// a failed parse left the old table in use.
void dwlmUpdateTable(ServerGroup* group, const char* tableText, const char* versionText) {
    MutexGuard lock(group->mutex);
    installTable(group, tableText, versionText);
}

// Returns 1 only when the table was replaced; 0 stands both for an unchanged version and for a
// failed install. One lock covers comparison and replacement, so no other update can come between
// them.
int dwlmUpdateTableIfNewVersion(ServerGroup* group, const char* tableText, const char* versionText) {
    MutexGuard lock(group->mutex);
    if (sameVersion(group->dwlmVersion, versionText)) return 0;
    return installTable(group, tableText, versionText);
}

std::optional<std::string> serverGroupGetDwlmVersion(ServerGroup* group) {
    MutexGuard lock(group->mutex);
    try {
        // Returns a copy made under the lock, so a later table update does not affect it. If the
        // copy runs out of memory, the result looks like a group without a version.
        return group->dwlmVersion;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

int serverGroupHasPartitionTable(ServerGroup* group) {
    MutexGuard lock(group->mutex);
    return group->partitionTable ? 1 : 0;
}

// Takes no lock: the caller must hold the group's mutex and keep it while using the result, which
// points into the table.
const char* serverGroupMatchPartitionID(ServerGroup* group, List* partitionIds) {
    OV_LOG_DEBUG("ov_server_group: serverGroupMatchPartitionID: Looking for partitionID");
    if (!partitionIds) return nullptr;
    // Ids are consumed as they are tried, and those after a match stay in the list. Calling again
    // therefore continues with the next id, as the loop in serverGroupFindDwlmServer does.
    while (const char* id = static_cast<const char*>(listDequeue(partitionIds))) {
        // Without a table the ids are still taken off, so the list ends up empty and the result is
        // null.
        if (!group->partitionTable) continue;
        ListElement* iter = nullptr;
        for (auto* pair = static_cast<PCPair*>(listGetHead(group->partitionTable, &iter)); pair;
             pair = static_cast<PCPair*>(listGetNext(group->partitionTable, &iter))) {
            OV_LOG_DEBUG(
                "ov_server_group: serverGroupMatchPartitionID: Comparing curCloneID '%s' "
                "to partitionID '%s'",
                id, pair->partitionID.c_str());
            // If a partition id occurs twice in the table, the earlier pair wins.
            if (pair->partitionID == id) {
                OV_LOG_DEBUG(
                    "ov_server_group: serverGroupMatchPartitionID: Match found for "
                    "partitionID '%s'",
                    id);
                return pair->cloneID.c_str();
            }
        }
    }
    return nullptr;
}
