// Weight conversions applied when a group has been loaded: reduction of the
// configured weights by their greatest common divisor, and the lone server
// that must never be marked down.
#include <new>
#include <vector>

#include "ov_list.h"
#include "ov_log.h"
#include "ov_server.h"
#include "ov_server_group.h"

// Divides the weights of a group's servers by a common divisor, so that 10, 20 and 30 become 1, 2
// and 3. normalizeServerGroupWeights collects the weights twice: gcdReduce folds one copy down to
// the divisor through repeated gcd calls, overwriting it, and the other copy is divided and
// written back. gcd needs a non-zero b to finish, which is why gcdReduce replaces zeros before
// calling it. Groups of one server are not normalized; ensureLoneServerFailover deals with those.
int32_t gcd(int32_t a, int32_t b) {
    int32_t k = 1;
    // Factors of two common to both are collected in k: 12 and 18 become 6 and 9 with k 2, and the
    // loop below ends with b 3, giving 6.
    while (a % 2 == 0 && b % 2 == 0 && a > 0 && b > 0) {
        a /= 2;
        b /= 2;
        k *= 2;
    }
    while (a > 0) {
        if (a % 2 == 0) {
            a /= 2;
        } else if (b % 2 == 0) {
            b /= 2;
        } else {
            // Both are odd here, so the difference is even and can be halved without losing a
            // common factor.
            const int32_t t = (a > b ? a - b : b - a) / 2;
            if (a < b)
                b = t;
            else
                a = t;
        }
    }
    return k * b;
}

int32_t gcdReduce(int32_t* values, int32_t count) {
    int32_t firstNonZero = 0;
    for (int32_t i = 0; i < count && firstNonZero == 0; ++i) firstNonZero = values[i];
    // An empty or all-zero list gives 1, so dividing by the result changes nothing.
    if (firstNonZero == 0) return 1;
    for (int32_t i = 0; i < count; ++i)
        if (values[i] == 0) values[i] = firstNonZero;
    // Each pass pairs the first value with every other one and leaves one value fewer, until
    // values[0] divides them all.
    for (int32_t m = count - 1; m >= 1; --m) {
        const int32_t f = values[0];
        for (int32_t i = 1; i <= m; ++i) values[i - 1] = gcd(f, values[i]);
    }
    return values[0];
}

void normalizeServerGroupWeights(ServerGroup* group) {
    // A single weight would only be divided by itself.
    if (!group || group->numServers <= 1) return;
    std::vector<int32_t> weights;
    std::vector<int32_t> reduced;
    try {
        // Reserving first keeps the allocations inside the try; the loop below stops at
        // numServers, so its push_back calls do not grow the vectors.
        weights.reserve(static_cast<size_t>(group->numServers));
        reduced.reserve(static_cast<size_t>(group->numServers));
    } catch (const std::bad_alloc&) {
        OV_LOG_ERROR("ov_config_parser: normalizeServerGroupWeights: Alloc failure.");
        return;
    }
    ListElement* iter = nullptr;
    for (Server* server = serverGroupGetFirstServer(group, &iter);
         server && static_cast<int32_t>(weights.size()) < group->numServers;
         server = serverGroupGetNextServer(group, &iter)) {
        weights.push_back(static_cast<int32_t>(serverGetWLBMaxWt(server)));
        reduced.push_back(weights.back());
    }

    const int32_t divisor = gcdReduce(reduced.data(), static_cast<int32_t>(reduced.size()));
    if (divisor != 0) {
        size_t i = 0;
        // Divides the original weights, so a configured 0 stays 0 although gcdReduce replaced it
        // in its own copy.
        for (Server* server = serverGroupGetFirstServer(group, &iter); server && i < weights.size();
             server = serverGroupGetNextServer(group, &iter), ++i)
            serverSetWLBMaxWt(server, static_cast<uint32_t>(weights[i] / divisor));
    }
    OV_LOG_DEBUG("ov_config_parser: normalizeServerGroupWeights: Weights for %s reduced by %d.",
                 serverGroupGetName(group) ? serverGroupGetName(group) : "(null)", divisor);
}

void ensureLoneServerFailover(ServerGroup* group) {
    // Only a group of exactly one server has no other to fail over to; empty and larger groups are
    // left as they are.
    if (!group || group->numServers != 1) return;
    ListElement* iter = nullptr;
    serverAlwaysUp(serverGroupGetFirstServer(group, &iter), 1);
}
