// The checker thread: which servers to check, who checks, the rounds, and
// the rise and fall counts that turn results into mark-down and mark-up.
#include "ov_health_check.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_mutex.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_config_servers.h"
#include "ov_health_check_probe.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_shared_state.h"
#include "ov_transport.h"

namespace {

using Clock = std::chrono::steady_clock;
// The longest the thread sleeps: it renews the lease, follows the
// configuration and notices servers that became due this often.
constexpr auto ROUND = std::chrono::seconds(1);
// How long the lease outlives its last renewal, beyond the check in
// progress.
constexpr int64_t LEASE_GRACE = 3;

int64_t monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

struct Target {
    ServerGroup* group;
    Server* server;
    Transport* transport;
    std::string key;
};

// What the checker knows of one server across rounds and reloads.
struct ServerState {
    int good = 0;
    int bad = 0;
    bool down = false;  // the checker's verdict
    Clock::time_point due{};
    std::string why;  // of the verdict
    bool listed = false;
};

// Plain HTTP first, as a request over HTTP would go.
Transport* transportToCheck(Server* server) {
    ListElement* iter = nullptr;
    if (Transport* plain = serverGetFirstTransport(server, &iter)) return plain;
    iter = nullptr;
    return serverGetFirstSSLTransport(server, &iter);
}

// The servers to check; a server that is no longer checked but still held
// down by an earlier verdict is let go.
std::vector<Target> targetsOf(Config* config) {
    std::vector<Target> targets;
    configForEachServer(config, [&](ServerGroup* group, Server* server) {
        if (!server->healthCheck.enabled) {
            if (serverHealthHeldDown(server)) {
                MutexGuard guard(group->mutex);
                serverHealthRelease(server);
            }
            return;
        }
        if (Transport* transport = transportToCheck(server))
            targets.push_back({group, server, transport, configServerKey(group, server)});
    });
    return targets;
}

bool hasHealthChecks(Config* config) {
    bool any = false;
    if (config)
        configForEachServer(config, [&](ServerGroup*, Server* server) { any = any || server->healthCheck.enabled; });
    return any;
}

class Checker {
public:
    // The thread starts once a configuration has checks: a process without
    // them keeps a single thread (cheaper system calls and allocations).
    void want() {
        std::lock_guard<std::mutex> guard(lifeMutex_);
        wanted_ = true;
        Config* config = orvaneGetConfig();
        const bool needed = hasHealthChecks(config);
        if (config) orvaneReleaseConfig(config);
        if (needed) startLocked();
    }

    // A configuration was put in place.  From the checker thread itself (a
    // reload it made) or while a start or stop is under way, nothing is to
    // be done: the thread runs, or is about to end (and a stop holding the
    // lock may be joining this very thread, so it is only tried).
    void follow(Config* config) {
        std::unique_lock<std::mutex> guard(lifeMutex_, std::try_to_lock);
        if (guard.owns_lock() && wanted_ && !thread_.joinable() && hasHealthChecks(config)) startLocked();
    }

    void stop() {
        std::lock_guard<std::mutex> guard(lifeMutex_);
        wanted_ = false;
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            stopping_.store(true);
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void startLocked() {
        if (thread_.joinable()) return;
        stopping_.store(false);
        // The thread takes no signals: the web server's own threads wait
        // for them.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            OV_LOG_ERROR("ov_health_check: healthCheckStart: the checker thread could not be started");
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void run() {
        while (!stopping_.load()) {
            const Clock::duration pause = round();
            std::unique_lock<std::mutex> lock(wakeMutex_);
            wake_.wait_for(lock, pause, [this] { return stopping_.load(); });
        }
        giveUpLease();
        states_.clear();
    }

    // The current configuration, reloaded first when its file changed.
    static Config* currentConfig(bool reloadIfChanged) {
        Config* config = orvaneGetConfig();
        if (!config || !reloadIfChanged) return config;
        RequestInfo info;
        requestInfoInit(&info);
        info.time = static_cast<int64_t>(std::time(nullptr));
        if (!orvaneCheckConfig(&info, config)) return config;
        orvaneReleaseConfig(config);
        if (orvaneUpdateConfig() == OV_OK)
            logAt(LOG_PLUGIN, ovLog, "ov_health_check: checkerRound: Config was successfully reloaded");
        else
            OV_LOG_ERROR("ov_health_check: checkerRound: Config reloading FAILED; using old config");
        return orvaneGetConfig();
    }

    Clock::duration round() {
        Config* config = currentConfig(false);
        if (!config) return ROUND;
        std::vector<Target> targets = targetsOf(config);
        if (!targets.empty()) {
            Config* current = currentConfig(true);
            if (current != config) targets = targetsOf(current);
            orvaneReleaseConfig(config);
            config = current;
        }
        Clock::duration pause = ROUND;
        if (!targets.empty() && mayCheck(config, targets))
            pause = checkDue(targets);
        else if (targets.empty())
            giveUpLease();
        orvaneReleaseConfig(config);
        return pause;
    }

    // Whether this process checks now; a process that has just become the
    // checker starts from the farm's verdicts, not from what it knew when
    // it checked before.
    bool mayCheck(const Config* config, const std::vector<Target>& targets) {
        const bool shared = config->sharedState && sharedStateAvailable();
        bool holds = true;
        if (shared) {
            const int64_t now = monotonicSeconds();
            holds = sharedStateHoldHealthCheckLease(now, now + LEASE_GRACE);
        } else {
            giveUpLease();
        }
        if (holds && !checking_) {
            OV_LOG_DEBUG("ov_health_check: checkerRound: this process checks %zu servers", targets.size());
            states_.clear();
        }
        if (!holds && checking_) OV_LOG_DEBUG("ov_health_check: checkerRound: another process checks the servers");
        checking_ = holds;
        leaseHeld_ = holds && shared;
        return holds;
    }

    void giveUpLease() {
        if (leaseHeld_) sharedStateReleaseHealthCheckLease();
        leaseHeld_ = false;
        checking_ = false;
    }

    // Checks the servers that are due; the pause until the next is.
    Clock::duration checkDue(const std::vector<Target>& targets) {
        for (auto& [key, state] : states_) state.listed = false;
        for (const Target& target : targets) {
            if (stopping_.load()) break;
            auto [entry, added] = states_.try_emplace(target.key);
            ServerState& state = entry->second;
            state.listed = true;
            if (added) {
                state.down = serverHealthHeldDown(target.server);
                state.due = Clock::now();
            }
            keepVerdict(target, state);
            if (Clock::now() < state.due) continue;
            const HealthCheckSettings& settings = target.server->healthCheck;
            if (leaseHeld_) {
                const int64_t now = monotonicSeconds();
                if (!sharedStateHoldHealthCheckLease(now, now + settings.timeout + LEASE_GRACE)) {
                    checking_ = leaseHeld_ = false;
                    break;
                }
            }
            state.due = Clock::now() + std::chrono::seconds(settings.interval);
            check(target, state);
        }
        std::erase_if(states_, [](const auto& entry) { return !entry.second.listed; });
        Clock::duration pause = ROUND;
        const auto now = Clock::now();
        for (const auto& [key, state] : states_) pause = std::min<Clock::duration>(pause, state.due - now);
        return std::max<Clock::duration>(pause, Clock::duration::zero());
    }

    // A reloaded configuration without shared state has new servers that
    // know nothing of the verdict: it is applied to them again.
    static void keepVerdict(const Target& target, const ServerState& state) {
        if (!state.down || target.server->alwaysUp || serverHealthHeldDown(target.server)) return;
        MutexGuard guard(target.group->mutex);
        serverHealthMarkDown(target.server, state.why.c_str());
    }

    void check(const Target& target, ServerState& state) {
        const HealthCheckSettings& settings = target.server->healthCheck;
        const HealthProbeResult result = healthCheckProbe(target.transport, *settings.uri, settings.timeout, stopping_);
        if (stopping_.load()) return;
        OV_LOG_DEBUG("ov_health_check: check: GET %s on %s: %s", settings.uri->c_str(), serverLogName(target.server),
                     result.what.c_str());
        int& run = result.good ? state.good : state.bad;
        ++run;
        (result.good ? state.bad : state.good) = 0;
        const bool turns =
            result.good ? state.down && state.good >= settings.rise : !state.down && state.bad >= settings.fall;
        if (!turns) return;
        state.down = !result.good;
        state.why = "health check GET " + *settings.uri + ": " + result.what + " (" + std::to_string(run) +
                    (run == 1 ? " check)" : " checks in a row)");
        MutexGuard guard(target.group->mutex);
        if (state.down)
            serverHealthMarkDown(target.server, state.why.c_str());
        else
            serverHealthMarkUp(target.server, state.why.c_str());
    }

    std::mutex lifeMutex_;  // start and stop
    bool wanted_ = false;   // between the process's start and its stop
    std::thread thread_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    // The thread's own.
    std::map<std::string, ServerState> states_;
    bool checking_ = false;
    bool leaseHeld_ = false;
};

// Never destroyed: a process that exits without stopping it must not run
// the destructor of a joinable thread.
Checker& checker() {
    static auto* instance = new Checker;
    return *instance;
}

}  // namespace

void healthCheckStart() { checker().want(); }

void healthCheckFollow(Config* config) { checker().follow(config); }

void healthCheckStop() { checker().stop(); }
