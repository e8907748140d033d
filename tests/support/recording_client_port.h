// A client side for device-manager tests: fake clients by connection id (fields, device
// passwords), and every message the device code builds through clientPort recorded as it is
// queued or broadcast. Installed while the object lives (one at a time).
#pragma once

#include "usb/binding/client_port.h"

#include <cstdint>
#include <map>
#include <string>
#include <sys/socket.h>
#include <vector>

enum class MessageKind { DeviceInfo, UseDeviceReply, DeviceUnbound, TextNotice };

struct RecordedMessage {
    MessageKind kind = MessageKind::TextNotice;
    bool broadcast = false;
    uint16_t target = 0;       // queued: the connection; broadcast: 0
    bool targetListed = false; // queued: the connection was listed (else the message is dropped)

    uint32_t address = 0; // DeviceInfo, UseDeviceReply, DeviceUnbound
    // DeviceInfo
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t state = 0;
    std::string manufacturer;
    std::string product; // also UseDeviceReply
    std::string serial;  // also UseDeviceReply
    bool hasUser = false;
    std::vector<uint8_t> connectionUuid;
    std::string userAddress; // text of the user's peer address
    std::string userName;
    std::string clientText2;
    bool answersRequest = false;
    std::vector<uint8_t> descriptors; // DeviceInfo, UseDeviceReply; empty when none was given
    // UseDeviceReply
    uint8_t speed = 0;
    int32_t bindResult = 0;
    // DeviceUnbound
    uint32_t reason = 0;
    // TextNotice
    std::string text;
};

struct FakeClient {
    uint8_t connectionUuid[16];
    sockaddr_storage peerAddress;
    std::string clientIdText;
    std::string clientText2;
    std::map<uint32_t, std::string> passwords; // by device address
};

class RecordingClientPort {
  public:
    RecordingClientPort();  // installs the recording table
    ~RecordingClientPort(); // resetClientPort, frees what was recorded
    RecordingClientPort(const RecordingClientPort&) = delete;
    RecordingClientPort& operator=(const RecordingClientPort&) = delete;

    // A listed client; `ip` is an IPv4 or IPv6 text (an empty text: the all-zero address,
    // like a client record that is gone). The uuid's bytes are the id's low byte.
    void addClient(uint16_t connectionId, const std::string& clientIdText,
                   const std::string& ip = "192.0.2.7", const std::string& clientText2 = "");
    // As addClient, the id taken from the process-wide connection-id counter.
    uint16_t connect(const std::string& clientIdText, const std::string& ip = "192.0.2.7",
                     const std::string& clientText2 = "");
    void removeClient(uint16_t connectionId);
    void setClientIdText(uint16_t connectionId, const std::string& clientIdText);
    void setPassword(uint16_t connectionId, uint32_t address, const std::string& password);
    bool hasPassword(uint16_t connectionId, uint32_t address) const;

    std::vector<RecordedMessage> messages() const;
    std::vector<RecordedMessage> queuedTo(uint16_t connectionId) const;
    std::vector<RecordedMessage> broadcasts() const;
    // Waits (up to 20 s) until `count` messages were recorded; false on timeout.
    bool waitForMessages(size_t count) const;
    void clearMessages();
    // Messages built through the table and neither handed over nor given back.
    size_t unsentMessages() const;
};
