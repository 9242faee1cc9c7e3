// Transparent mode for chosen programs: the cgroups whose sockets are intercepted. nft turns a
// group's path into the group's id when the rules load, so a group removed and made again (a
// new id) is matched only once the rules are given it again: the groups are looked up once a
// second (on the worker thread that also checks the inbound ports, as both run nft), and a
// change of id, a group gone or one back is put into the rules at once.
#include "driver_impl.h"

#include <cstdio>

namespace zorvnet {

namespace {

constexpr uint64_t GROUP_CHECK_MS = 1000;

}  // namespace

bool Relay::chooseGroups(std::string& error) {
    ZORVNET_ON_OWNING_THREAD();
    if (config.transparent.cgroups.empty()) return true;
    cgroupMount = cgroup2Mount(error);
    if (cgroupMount.empty()) {
        error = "--cgroup: " + error;
        return false;
    }
    for (const std::string& path : config.transparent.cgroups) {
        ChosenGroup group;
        if (!resolveGroup(cgroupMount, path, group, error)) {
            error = "--cgroup: " + error;
            return false;
        }
        groups.push_back(group);
    }
    return true;
}

uint64_t Relay::groupDeadline() const {
    ZORVNET_ON_OWNING_THREAD();
    if (!netRules.installed() || cgroupMount.empty()) return UINT64_MAX;
    return nextGroupCheck;
}

// The check may run nft, so the worker that checks the inbound ports makes it; one at a time.
void Relay::refreshGroups() {
    ZORVNET_ON_OWNING_THREAD();
    if (groupDeadline() == UINT64_MAX) return;
    uint64_t now = clock->nowMs();
    if (now < nextGroupCheck) return;
    nextGroupCheck = now + GROUP_CHECK_MS;
    if (groupCheckBusy.exchange(true, std::memory_order_acq_rel)) return;
    if (!inboundWorker.post([this] {
            checkGroups();
            groupCheckBusy.store(false, std::memory_order_release);
        }))
        groupCheckBusy.store(false, std::memory_order_relaxed);
}

// On the inbound worker, so not on the relay's thread: it uses only the fields that are the
// worker's while it runs.
void Relay::checkGroups() {
    std::vector<ChosenGroup> found;
    for (const std::string& path : config.transparent.cgroups) {
        ChosenGroup group;
        std::string ignored;
        if (resolveGroup(cgroupMount, path, group, ignored)) found.push_back(group);
    }
    auto same = [](const std::vector<ChosenGroup>& a, const std::vector<ChosenGroup>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].path != b[i].path || a[i].id != b[i].id) return false;
        return true;
    };
    if (same(found, groups)) return;
    std::string error;
    if (!netRules.setGroups(found, error)) {
        std::fprintf(stderr, "zorvnet: the chosen cgroups could not be reloaded (tried again in a second): %s\n",
                     error.c_str());
        return;
    }
    for (const std::string& path : config.transparent.cgroups) {
        auto in = [&](const std::vector<ChosenGroup>& list) {
            for (const ChosenGroup& group : list)
                if (group.path == path) return &group;
            return static_cast<const ChosenGroup*>(nullptr);
        };
        const ChosenGroup *before = in(groups), *after = in(found);
        if (before && !after)
            std::fprintf(stderr, "zorvnet: cgroup %s is gone; its programs are not intercepted until it is back\n",
                         path.c_str());
        else if (after && (!before || before->id != after->id))
            std::fprintf(stderr, "zorvnet: cgroup %s was made anew; its programs are intercepted\n", path.c_str());
    }
    groups = found;
}

}  // namespace zorvnet
