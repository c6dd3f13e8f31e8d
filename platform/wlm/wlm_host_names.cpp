#include "wlm_host_names.h"

#include <mutex>
#include <set>
#include <string>

namespace {

std::mutex namesMutex;
// Nodes of a set never move, so the texts stay where they are.
std::set<std::string, std::less<>> names;

}  // namespace

const char* wlmInternHostName(std::string_view name) {
    std::lock_guard<std::mutex> guard(namesMutex);
    auto found = names.find(name);
    if (found == names.end()) found = names.emplace(name).first;
    return found->c_str();
}
