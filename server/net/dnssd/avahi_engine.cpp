// The responder's engine on avahi-core. avahi-core is not thread-safe: everything but
// `wakeup` runs on the responder thread, and `wakeup` only touches the poll under its lock.
#include "net/dnssd/mdns_engine.h"

#include "core/log.h"
#include "core/mutex.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <poll.h>
#include <string>

namespace {

Mutex pollMutex; // guards `simplePoll` against wakeup from other threads
AvahiSimplePoll* simplePoll = nullptr;
AvahiServer* server = nullptr;
AvahiSEntryGroup* group = nullptr;
void (*report)(int status) = nullptr;

struct Service {
    std::string name, type, domain;
    uint16_t port = 0;
    std::optional<std::string> txt;
};
std::optional<Service> wanted; // the instance to publish while the server runs

// A signal that interrupts the wait is a timeout, not a failure.
int pollRetryingInterrupts(struct pollfd* fds, unsigned int count, int timeout, void*) {
    int n = poll(fds, count, timeout);
    return n < 0 && errno == EINTR ? 0 : n;
}

void routeAvahiLog(AvahiLogLevel level, const char* text) {
    if (level <= AVAHI_LOG_ERROR)
        logError("avahi: %s", text);
    else if (level == AVAHI_LOG_WARN)
        logWarning("avahi: %s", text);
    else
        logDebug("avahi: %s", text);
}

void groupCallback(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void*) {
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
        report(MDNS_OK);
    else if (state == AVAHI_ENTRY_GROUP_COLLISION)
        report(MDNS_NAME_CONFLICT);
    else if (state == AVAHI_ENTRY_GROUP_FAILURE)
        report(MDNS_FAILURE);
}

// Puts the wanted instance into the entry group, uncommitted; avahi checks every field here.
// 0 or avahi's error code.
int addWanted() {
    if (!group) group = avahi_s_entry_group_new(server, groupCallback, nullptr);
    if (!group) return avahi_server_errno(server);
    AvahiStringList* txt =
        wanted->txt ? avahi_string_list_new(wanted->txt->c_str(), nullptr) : nullptr;
    int rc = avahi_server_add_service_strlst(server, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             AvahiPublishFlags(0), wanted->name.c_str(),
                                             wanted->type.c_str(), wanted->domain.c_str(), nullptr,
                                             wanted->port, txt);
    avahi_string_list_free(txt);
    return rc;
}

int publish() {
    int rc = addWanted();
    if (rc == 0) rc = avahi_s_entry_group_commit(group);
    if (rc != 0 && group) avahi_s_entry_group_reset(group);
    return rc;
}

void serverCallback(AvahiServer* s, AvahiServerState state, void*) {
    server = s; // also called from inside avahi_server_new, before it returns
    if (state == AVAHI_SERVER_RUNNING) {
        if (wanted && (!group || avahi_s_entry_group_is_empty(group))) {
            if (publish() != 0) report(MDNS_FAILURE);
        }
    } else if (state == AVAHI_SERVER_COLLISION) {
        // Another host has our host name: nothing is published until we take the next one.
        char* name = avahi_alternative_host_name(avahi_server_get_host_name(s));
        avahi_server_set_host_name(s, name);
        avahi_free(name);
    } else if (state == AVAHI_SERVER_REGISTERING) {
        if (group) avahi_s_entry_group_reset(group);
    } else if (state == AVAHI_SERVER_FAILURE) {
        report(MDNS_FAILURE);
    }
}

int engineInit(void (*callback)(int status)) {
    report = callback;
    avahi_set_log_function(routeAvahiLog);
    AvahiSimplePoll* created = avahi_simple_poll_new();
    if (!created) return MDNS_FAILURE;
    avahi_simple_poll_set_func(created, pollRetryingInterrupts, nullptr);
    {
        MutexLock lock(pollMutex);
        simplePoll = created;
    }
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.publish_workstation = 0;
    config.publish_hinfo = 0;
    config.publish_domain = 0;
    config.publish_addresses = 1;
    int error = 0;
    AvahiServer* made =
        avahi_server_new(avahi_simple_poll_get(created), &config, serverCallback, nullptr, &error);
    avahi_server_config_free(&config);
    if (!made) {
        logWarning("avahi: %s", avahi_strerror(error));
        MutexLock lock(pollMutex);
        avahi_simple_poll_free(simplePoll);
        simplePoll = nullptr;
        return MDNS_FAILURE;
    }
    server = made;
    return MDNS_OK;
}

int engineRegister(const char* label, const char* type, const char* domain, uint16_t port,
                   const char* txt) {
    wanted =
        Service{label, type, domain, port, txt ? std::optional<std::string>(txt) : std::nullopt};
    if (avahi_server_get_state(server) == AVAHI_SERVER_RUNNING) return publish();
    // The host name is still being probed: the instance is published once the server runs
    // (serverCallback). Avahi checks it now all the same, so that a refusal is this call's
    // answer with avahi's own code, not a failure reported later.
    int rc = addWanted();
    if (group) avahi_s_entry_group_reset(group);
    return rc;
}

int engineRename() {
    char* next = avahi_alternative_service_name(wanted->name.c_str());
    wanted->name = next;
    avahi_free(next);
    if (group) avahi_s_entry_group_reset(group);
    return publish();
}

void engineDeregister() {
    wanted.reset();
    if (group) avahi_s_entry_group_free(group);
    group = nullptr;
}

int engineIterate(int timeoutMs) {
    int rc = avahi_simple_poll_iterate(simplePoll, timeoutMs);
    return rc < 0 ? rc : 0;
}

void engineWakeup() {
    MutexLock lock(pollMutex);
    if (simplePoll) avahi_simple_poll_wakeup(simplePoll);
}

void engineClose() {
    // The goodbyes of the withdrawn instance go out from the event loop.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until)
        if (avahi_simple_poll_iterate(simplePoll, 50) < 0) break;
    if (group) avahi_s_entry_group_free(group);
    group = nullptr;
    avahi_server_free(server);
    server = nullptr;
    wanted.reset();
    MutexLock lock(pollMutex);
    avahi_simple_poll_free(simplePoll);
    simplePoll = nullptr;
}

const char* engineInstanceName() {
    return wanted ? wanted->name.c_str() : "";
}

} // namespace

const MdnsEngine avahiMdnsEngine = {
    .init = engineInit,
    .registerService = engineRegister,
    .renameAndReregister = engineRename,
    .deregister = engineDeregister,
    .iterate = engineIterate,
    .wakeup = engineWakeup,
    .close = engineClose,
    .instanceName = engineInstanceName,
};
