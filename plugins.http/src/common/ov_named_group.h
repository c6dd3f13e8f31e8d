// The record behind URI groups, virtual-host groups and trusted-proxy
// groups: an optional name and a list that owns its members.  The groups
// differ only in their member type and in how a member is added, so the
// rest is written here once and each module keeps thin wrappers under its
// own names.
#pragma once

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "ov_config_util.h"
#include "ov_list.h"
#include "ov_log.h"

template <typename Member>
struct NamedGroup {
    using MemberType = Member;

    std::optional<std::string> name;  // trusted-proxy groups have none
    List* members = nullptr;          // owned together with its members

    NamedGroup() = default;
    NamedGroup(const NamedGroup&) = delete;
    NamedGroup& operator=(const NamedGroup&) = delete;
    ~NamedGroup() { listDestroy(members); }
};

// A member's own destructor releases all it holds, which is all its
// module's destroy function does.
template <typename Member>
void namedGroupReleaseMember(void* member) {
    delete static_cast<Member*>(member);
}

// A new, empty group; null, after the module's failure line, when memory
// runs out.
template <typename Group>
Group* namedGroupCreate(const char* failureLine) {
    std::unique_ptr<Group> group(new (std::nothrow) Group);
    if (group) group->members = configListCreate(namedGroupReleaseMember<typename Group::MemberType>);
    if (!group || !group->members) {
        OV_LOG_ERROR("%s", failureLine);
        return nullptr;
    }
    return group.release();
}

// Group is the module's own record, so that the whole object is deleted.
template <typename Group>
int namedGroupDestroy(Group* group) {
    delete group;
    return 1;
}

template <typename Member>
bool namedGroupSetName(NamedGroup<Member>* group, const char* name) {
    return group && configStoreText(group->name, name);
}

template <typename Member>
const char* namedGroupGetName(const NamedGroup<Member>* group) {
    return group ? configTextOrNull(group->name) : nullptr;
}

// Newest first, as every list filled with listAdd.
template <typename Member>
int namedGroupAdd(NamedGroup<Member>* group, Member* member) {
    if (!group || !member) return 0;
    return listAdd(group->members, member);
}

template <typename Member>
Member* namedGroupGetFirst(NamedGroup<Member>* group, ListElement** iter) {
    return group ? static_cast<Member*>(listGetHead(group->members, iter)) : nullptr;
}

template <typename Member>
Member* namedGroupGetNext(NamedGroup<Member>* group, ListElement** iter) {
    return group ? static_cast<Member*>(listGetNext(group->members, iter)) : nullptr;
}
