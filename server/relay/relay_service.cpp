/*
 * Runs the relay as one of the server's network services. Init seeds the random generator, loads
 * or creates the stored id and pin, and prepares TLS material for the TLS form; start then hands
 * the id, pin and generator to a rendezvous client. For each punched socket, relayNewPeer connects
 * a link, wraps it in a Connection and passes it to the client list. Init must succeed before
 * start, because the client draws from the generator seeded there, and cleanup must follow stop
 * for the same reason.
 */
#include "relay/relay_service.h"

#include "core/config_store.h"
#include "core/log.h"
#include "core/server_serial.h"
#include "core/startup_settings.h"
#include "core/text.h"
#include "net/requests/base58.h"
#include "net/requests/server_info.h"
#include "net/transport/client_list.h"
#include "relay/relay_connection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/random.h>

namespace {

const char* const DEFAULT_RENDEZVOUS_HOST = "skylatch.tessaralink.net";

RelayService* relayOf(NetworkService* service) {
    return reinterpret_cast<RelayService*>(service);
}

bool allZero(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i]) return false;
    return true;
}

void storeBase58(const char* key, const uint8_t* bytes, size_t count) {
    setProperty(key, base58Encode(bytes, count));
}

// A stored id that decodes to 16 bytes is kept, so the server has the same id after a restart. A
// missing or undecodable one is replaced and saved.
void loadRelayId(RelayService* relay) {
    std::optional<std::string> text = getProperty("SkylatchId", nullptr);
    if (text && base58Decode(text->c_str(), relay->relayId, 16)) return;
    if (text) logError("Your SkylatchId could not be decoded, regenerating...");
    // Cleared first, so that the zero test below sees only what randomUuidBytes wrote.
    memset(relay->relayId, 0, 16);
    randomUuidBytes(relay->relayId);
    // Without the kernel's uuid source the id still comes from its random source, never zero.
    if (allZero(relay->relayId, 16) && getrandom(relay->relayId, 16, 0) != 16) {
        // Both sources failed: the id stays zero and is not stored, so the next init tries again.
        memset(relay->relayId, 0, 16);
        return;
    }
    storeBase58("SkylatchId", relay->relayId, 16);
}

// A new pin comes from the kernel's CSPRNG only: no weaker source stands in when it fails.
bool makePin(uint8_t* pin) {
    do {
        ssize_t n = getrandom(pin, 4, 0);
        // A short draw counts as failure as well; it sets no errno, so EIO is reported for it.
        if (n != 4) {
            int err = n < 0 ? errno : EIO;
            logError("Error %d drawing a new SkylatchPin, %s", err, errorText(err));
            memset(pin, 0, 4);
            return false;
        }
    } while (allZero(pin, 4));
    return true;
}

bool loadPin(RelayService* relay) {
    std::optional<std::string> text = getProperty("SkylatchPin", nullptr);
    if (text && base58Decode(text->c_str(), relay->pin, 4)) return true;
    if (text) logError("Your SkylatchPin could not be decoded, regenerating...");
    // Nothing is stored on failure, so the old property stays and init fails.
    if (!makePin(relay->pin)) return false;
    // The pin is stored through the secret setter, unlike the id.
    setSecretProperty("SkylatchPin", base58Encode(relay->pin, 4));
    return true;
}

bool relayInit(NetworkService* service, int32_t*) {
    RelayService* relay = relayOf(service);
    mbedtls_entropy_init(&relay->entropy);
    mbedtls_ctr_drbg_init(&relay->drbg);
    // Set before seeding, so that cleanup frees both contexts even when seeding fails.
    relay->randomPrepared = true;
    int rc = mbedtls_ctr_drbg_seed(&relay->drbg, mbedtls_entropy_func, &relay->entropy, nullptr, 0);
    if (rc != 0) {
        logEntropyError(nullptr, nullptr, rc);
        // The TLS form stops here. The plain form still loads or creates its id and pin, so both
        // are stored, but init fails below all the same.
        if (relay->tls) return false;
    }
    loadRelayId(relay);
    bool pinMade = loadPin(relay);
    if (rc != 0 || !pinMade) return false;
    if (!relay->tls) return true;
    return prepareTlsMaterial(&relay->material);
}

void broadcastServerInfo() {
    broadcastMessage(makeServerInfoNotice());
}

// Returns 0 on every path; a failed start shows only in the log and in rendezvousClient staying
// null. A start while disabled or already running does nothing.
int relayStart(NetworkService* service) {
    RelayService* relay = relayOf(service);
    if (!skylatchEnabled() || relay->rendezvousClient) return 0;
    std::string id = getProperty("SkylatchId", nullptr).value_or("");
    logInfo("Your Skylatch Id : %s", id.c_str());
    // The pin is a secret: only whether one is set is logged.
    bool pinSet = !getProperty("SkylatchPin", nullptr).value_or("").empty();
    logInfo("Your Skylatch Pin: %s", pinSet ? "(set, not shown)" : "(not set)");

    std::string host = getProperty("SkylatchHostname", DEFAULT_RENDEZVOUS_HOST).value_or("");
    std::string port = getProperty("SkylatchPort", "443").value_or("");
    // Set up here rather than on a thread of its own: nothing in it blocks, and a stop that
    // follows at once always finds the client it has to end.
    RendezvousClient* client =
        rendezvousClientCreate(relay->relayId, relay->pin, host.c_str(), port.c_str());
    // These fields must be set before the client starts, since its threads may use them at once.
    // `owner` comes back as the argument of relayNewPeer.
    client->owner = relay;
    client->newPeerCallback = relayNewPeer;
    client->random = mbedtls_ctr_drbg_random;
    client->randomState = &relay->drbg;
    if (int err = rendezvousClientStart(client)) {
        logError("Error %d starting the Skylatch client, %s", err, errorText(err));
        // The client was not yet stored in the service, so a later start can try again with a new
        // one.
        rendezvousClientStop(client);
        return 0;
    }
    relay->rendezvousClient = client;
    service->thread = client->mainThread;
    broadcastServerInfo();
    return 0;
}

// With `keep` zero the setting is also switched off, so the relay stays off at the next start;
// otherwise the setting is left alone. Stopping a stopped relay does nothing.
void relayStop(NetworkService* service, uint8_t keep) {
    RelayService* relay = relayOf(service);
    if (!relay->rendezvousClient) return;
    rendezvousClientStop(relay->rendezvousClient);
    relay->rendezvousClient = nullptr;
    if (!keep) setProperty("Skylatch", "0");
    broadcastServerInfo();
}

// Also at the final clean-up, which a normal shutdown reaches without cleanup.
void relayCleanup(NetworkService* service) {
    RelayService* relay = relayOf(service);
    // The flag guards against freeing contexts that init never prepared, and against freeing them
    // twice.
    if (relay->randomPrepared) {
        mbedtls_ctr_drbg_free(&relay->drbg);
        mbedtls_entropy_free(&relay->entropy);
        relay->randomPrepared = false;
    }
    freeTlsMaterial(&relay->material);
}

void relayOnDestroy(NetworkService* service, int) {
    relayCleanup(service);
}

} // namespace

NetworkService* newRelayService(bool tls) {
    auto* relay = static_cast<RelayService*>(calloc(1, sizeof(RelayService)));
    NetworkService& s = relay->service;
    s.onDestroy = relayOnDestroy;
    s.init = relayInit;
    s.start = relayStart;
    s.stop = relayStop;
    s.cleanup = relayCleanup;
    // Zero from calloc would be a valid descriptor, so "no listening socket" has to be set
    // explicitly.
    s.listenSocket = -1;
    copyText(s.name, tls ? "Skylatch SSL Service" : "Skylatch Service");
    relay->tls = tls;
    return &relay->service;
}

// Takes over the socket: every failure path closes it, either in relayPeerConnect or through
// relayLinkShutdown.
void relayNewPeer(int socket, const sockaddr_storage* peerAddress,
                  const sockaddr_storage* localAddress, const uint8_t* peerRelayId, uint8_t role,
                  void* owner, const std::atomic<uint8_t>* abort) {
    auto* relay = static_cast<RelayService*>(owner);
    RelayPeerLink* link =
        relayPeerLinkCreate(socket, peerAddress, localAddress, peerRelayId, role, abort);
    if (!relayPeerConnect(link)) {
        logInfo("%s", link->message);
        // A failed connect has already destroyed the host and left no thread, so the record is
        // freed without a shutdown.
        relayLinkFree(link);
        return;
    }
    // TLS connections share this configuration by pointer, so the service's material must outlive
    // them.
    Connection* connection =
        newRelayConnection(link, relay->tls ? &relay->material.config : nullptr);
    if (!connection) {
        // The service thread is running by now and uses the link, so it must be joined before the
        // link is freed.
        relayLinkShutdown(link);
        relayLinkFree(link);
        return;
    }
    connection->setNoDelay(connection);
    // A connection that completes after shutdown began is never added.
    admitConnection(connection, peerAddress);
}
