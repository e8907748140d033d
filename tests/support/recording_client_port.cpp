/*
 * Replaces the client side of the device code with functions that record instead of sending. The
 * port's constructor installs the function table; the make functions turn their arguments into
 * RecordedMessage objects, and queueing or broadcasting moves these into one message log. Until
 * then a message sits in the built set, which shows up messages that were neither sent nor freed.
 * Clients, messages and the set are process-wide and share one mutex, so just one port should
 * exist at a time. Tests register clients, run device code and read copies of the log.
 */
#include "recording_client_port.h"

#include "core/client_event_command.h"
#include "core/connection_id.h"
#include "usb/devices/device_record.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <set>

namespace {

// One recorder for the process: the table's entries are plain functions.
struct Recorder {
    // Guards the other fields; device threads record while the test thread reads.
    std::mutex mutex;
    // Signalled after each recorded message, for waitForMessages.
    std::condition_variable recorded;
    std::map<uint16_t, FakeClient> clients;
    std::set<RecordedMessage*> built; // made, not yet handed over or given back
    std::vector<RecordedMessage> messages;
};

Recorder recorder;

// A built message travels as an opaque pointer to its record.
uint8_t* asMessage(RecordedMessage* message) {
    // From here the message is owned through the built set until it is recorded, freed or deleted
    // by the port's destructor.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.built.insert(message);
    return reinterpret_cast<uint8_t*>(message);
}

// Takes the message back from the "built" set; null when it was not built here.
RecordedMessage* takeBuilt(uint8_t* message) {
    auto* record = reinterpret_cast<RecordedMessage*>(message);
    // The caller must hold recorder.mutex. The pointer is compared but not dereferenced, so a
    // foreign pointer, or one already handed over, gives null.
    return recorder.built.erase(record) ? record : nullptr;
}

std::string text(const char* value) {
    // Constructing a std::string from null is undefined, so null becomes "". A test therefore
    // cannot tell an absent text from an empty one.
    return value ? value : "";
}

std::string addressText(const sockaddr_storage* address) {
    char buffer[64];
    return addressToText(reinterpret_cast<const sockaddr*>(address), buffer, sizeof buffer) ? buffer
                                                                                            : "";
}

std::vector<uint8_t> descriptorCopy(const uint8_t* descriptors) {
    // Null gives an empty vector; otherwise the caller must provide DEVICE_DESCRIPTORS_SIZE
    // readable bytes.
    if (!descriptors) return {};
    return std::vector<uint8_t>(descriptors, descriptors + DEVICE_DESCRIPTORS_SIZE);
}

void record(uint8_t* message, bool broadcast, uint16_t target) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    RecordedMessage* built = takeBuilt(message);
    // A message handed over a second time is ignored, because the first time removed it from the
    // built set.
    if (!built) return;
    built->broadcast = broadcast;
    built->target = target;
    // Noted at sending time, since removeClient may drop the client before the test looks. It
    // stays false for broadcasts.
    built->targetListed = !broadcast && recorder.clients.count(target);
    recorder.messages.push_back(std::move(*built));
    // The content has moved into the log; this frees the emptied object that asMessage had taken
    // over.
    delete built;
    recorder.recorded.notify_all();
}

void queueMessage(uint16_t connectionId, uint8_t* message) {
    record(message, false, connectionId);
}

void broadcastMessage(uint8_t* message) {
    // The target 0 is a filler here: queuedTo(0) skips broadcasts by their flag.
    record(message, true, 0);
}

void freeMessage(uint8_t* message) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // takeBuilt gives null for an unknown message, and deleting null does nothing.
    delete takeBuilt(message);
}

bool copyClient(uint16_t connectionId, ClientSnapshot* out) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    auto it = recorder.clients.find(connectionId);
    // For an unknown connection the caller's snapshot is left untouched.
    if (it == recorder.clients.end()) return false;
    const FakeClient& client = it->second;
    // Zeroing first, then copying at most size - 1 characters, leaves both texts terminated even
    // when they are cut.
    memset(out, 0, sizeof *out);
    memcpy(out->connectionUuid, client.connectionUuid, sizeof out->connectionUuid);
    out->peerAddress = client.peerAddress;
    strncpy(out->clientIdText, client.clientIdText.c_str(), sizeof out->clientIdText - 1);
    strncpy(out->clientText2, client.clientText2.c_str(), sizeof out->clientText2 - 1);
    return true;
}

// Hands a password out once: a successful call erases it, so the next call for the same device
// returns false until setPassword stores another.
bool takeDevicePassword(uint16_t connectionId, uint32_t address, char* password) {
    // The caller's buffer must hold 128 bytes. It is cleared before the lookups, so a false result
    // also leaves an empty password.
    memset(password, 0, 128);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    auto it = recorder.clients.find(connectionId);
    if (it == recorder.clients.end()) return false;
    auto entry = it->second.passwords.find(address);
    if (entry == it->second.passwords.end()) return false;
    strncpy(password, entry->second.c_str(), 128);
    it->second.passwords.erase(entry);
    return true;
}

uint8_t* makeDeviceInfo(const DeviceInfoFields* fields, const uint8_t* request) {
    auto* message = new RecordedMessage;
    message->kind = MessageKind::DeviceInfo;
    message->address = fields->address;
    message->vendorId = fields->vendorId;
    message->productId = fields->productId;
    message->state = fields->state;
    message->manufacturer = text(fields->manufacturer);
    message->product = text(fields->product);
    message->serial = text(fields->serial);
    message->descriptors = descriptorCopy(fields->descriptors);
    // One non-null pointer is enough, even to an empty text, so hasUser separates "no user given"
    // from "user with blank fields".
    message->hasUser =
        fields->connectionUuid || fields->peerAddress || fields->userName || fields->clientText2;
    if (fields->connectionUuid)
        message->connectionUuid.assign(fields->connectionUuid, fields->connectionUuid + 16);
    if (fields->peerAddress) message->userAddress = addressText(fields->peerAddress);
    message->userName = text(fields->userName);
    message->clientText2 = text(fields->clientText2);
    // Only the presence of a request is kept, which tells an answer from an unprompted message.
    message->answersRequest = request != nullptr;
    return asMessage(message);
}

uint8_t* makeDescriptorMessage(uint32_t address, uint8_t speed, const uint8_t* descriptors,
                               const char* serial, const char* product, int32_t bindResult) {
    auto* message = new RecordedMessage;
    message->kind = MessageKind::UseDeviceReply;
    message->address = address;
    message->speed = speed;
    message->descriptors = descriptorCopy(descriptors);
    message->serial = text(serial);
    message->product = text(product);
    // The result is stored as passed, so failed binds are recorded in the same way as successful
    // ones.
    message->bindResult = bindResult;
    return asMessage(message);
}

uint8_t* makeDeviceUnbound(uint32_t address, uint32_t reason) {
    auto* message = new RecordedMessage;
    message->kind = MessageKind::DeviceUnbound;
    message->address = address;
    message->reason = reason;
    return asMessage(message);
}

uint8_t* makeTextNotice(const char* noticeText) {
    auto* message = new RecordedMessage;
    message->kind = MessageKind::TextNotice;
    // The notice is copied, so the caller's text need not outlive this call.
    message->text = text(noticeText);
    return asMessage(message);
}

sockaddr_storage parseAddress(const std::string& ip) {
    sockaddr_storage address;
    memset(&address, 0, sizeof address);
    // An empty or unparsable address comes back all zero, with family 0 (AF_UNSPEC).
    if (ip.empty()) return address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(50000);
        return address;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(50000);
    }
    return address;
}

} // namespace

RecordingClientPort::RecordingClientPort() {
    // The table takes plain function pointers, which cannot carry an object; this is why the state
    // lives in the global recorder.
    installClientPort({
        .queueMessage = queueMessage,
        .broadcastMessage = broadcastMessage,
        .freeMessage = freeMessage,
        .copyClient = copyClient,
        .takeDevicePassword = takeDevicePassword,
        .makeDeviceInfo = makeDeviceInfo,
        .makeDescriptorMessage = makeDescriptorMessage,
        .makeDeviceUnbound = makeDeviceUnbound,
        .makeTextNotice = makeTextNotice,
    });
}

RecordingClientPort::~RecordingClientPort() {
    // Uninstalls the table before the state is emptied, so that calls made through the port
    // afterwards no longer reach this recorder.
    resetClientPort();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.clients.clear();
    // Messages still here were never sent or freed; they are deleted so that the next port starts
    // with an empty set.
    for (RecordedMessage* message : recorder.built)
        delete message;
    recorder.built.clear();
    recorder.messages.clear();
}

void RecordingClientPort::addClient(uint16_t connectionId, const std::string& clientIdText,
                                    const std::string& ip, const std::string& clientText2) {
    FakeClient client;
    // Fills each byte with the low byte of the id: connection 0x0102 gets bytes of 0x02. Ids 256
    // apart therefore share a UUID.
    memset(client.connectionUuid, connectionId & 0xff, sizeof client.connectionUuid);
    client.peerAddress = parseAddress(ip);
    client.clientIdText = clientIdText;
    client.clientText2 = clientText2;
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Adding an id again replaces the client, including any passwords set for it.
    recorder.clients[connectionId] = client;
}

uint16_t RecordingClientPort::connect(const std::string& clientIdText, const std::string& ip,
                                      const std::string& clientText2) {
    // Takes the id from the daemon's own counter, so it does not repeat one just given to a
    // binding.
    uint16_t id = nextConnectionId();
    addClient(id, clientIdText, ip, clientText2);
    return id;
}

void RecordingClientPort::removeClient(uint16_t connectionId) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.clients.erase(connectionId);
}

void RecordingClientPort::setClientIdText(uint16_t connectionId, const std::string& clientIdText) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    auto it = recorder.clients.find(connectionId);
    if (it != recorder.clients.end()) it->second.clientIdText = clientIdText;
}

void RecordingClientPort::setPassword(uint16_t connectionId, uint32_t address,
                                      const std::string& password) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    auto it = recorder.clients.find(connectionId);
    // Has no effect for an unknown connection, so the client must be added first. A second
    // password for the same device replaces the first.
    if (it != recorder.clients.end()) it->second.passwords[address] = password;
}

bool RecordingClientPort::hasPassword(uint16_t connectionId, uint32_t address) const {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    auto it = recorder.clients.find(connectionId);
    // Looks without consuming, unlike takeDevicePassword, so a test can check whether the device
    // code took the password.
    return it != recorder.clients.end() && it->second.passwords.count(address);
}

std::vector<RecordedMessage> RecordingClientPort::messages() const {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Returns a copy made under the lock; messages recorded later do not appear in it.
    return recorder.messages;
}

std::vector<RecordedMessage> RecordingClientPort::queuedTo(uint16_t connectionId) const {
    std::vector<RecordedMessage> found;
    // messages() locks and copies, and the loop then filters that copy without the lock, keeping
    // the order of recording.
    for (RecordedMessage& message : messages())
        if (!message.broadcast && message.target == connectionId) found.push_back(message);
    return found;
}

std::vector<RecordedMessage> RecordingClientPort::broadcasts() const {
    std::vector<RecordedMessage> found;
    for (RecordedMessage& message : messages())
        if (message.broadcast) found.push_back(message);
    return found;
}

bool RecordingClientPort::waitForMessages(size_t count) const {
    std::unique_lock<std::mutex> lock(recorder.mutex);
    // Counts everything since the last clearMessages, not just new arrivals: with two messages
    // logged, waiting for 2 returns at once and one more needs 3. The condition is checked before
    // sleeping, so earlier messages are not missed, and false means 20 s passed.
    return recorder.recorded.wait_for(lock, std::chrono::seconds(20),
                                      [&] { return recorder.messages.size() >= count; });
}

void RecordingClientPort::clearMessages() {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Messages built but not yet sent are kept and can still be recorded later.
    recorder.messages.clear();
}

size_t RecordingClientPort::unsentMessages() const {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // A count above zero once the device code is idle points to a message that was built but
    // neither sent nor freed.
    return recorder.built.size();
}
