#include "usb/binding/client_port.h"

#include "core/client_event_command.h"
#include "core/text.h"

#include <cstring>

namespace {

void dropMessage(uint8_t*) {}
void dropQueued(uint16_t, uint8_t*) {}
bool noClient(uint16_t, ClientSnapshot*) {
    return false;
}
bool noPassword(uint16_t, uint32_t, char* password) {
    memset(password, 0, 128);
    return false;
}
uint8_t* noDeviceInfo(const DeviceInfoFields*, const uint8_t*) {
    return nullptr;
}
uint8_t* noDescriptorMessage(uint32_t, uint8_t, const uint8_t*, const char*, const char*, int32_t) {
    return nullptr;
}
uint8_t* noUnbound(uint32_t, uint32_t) {
    return nullptr;
}
uint8_t* noNotice(const char*) {
    return nullptr;
}

constexpr ClientPort noClientSide = {dropQueued, dropMessage,  dropMessage,         noClient,
                                     noPassword, noDeviceInfo, noDescriptorMessage, noUnbound,
                                     noNotice};

template <typename F> void keep(F& slot, F candidate) {
    if (candidate) slot = candidate;
}

} // namespace

ClientPort clientPort = noClientSide;

void installClientPort(const ClientPort& port) {
    keep(clientPort.queueMessage, port.queueMessage);
    keep(clientPort.broadcastMessage, port.broadcastMessage);
    keep(clientPort.freeMessage, port.freeMessage);
    keep(clientPort.copyClient, port.copyClient);
    keep(clientPort.takeDevicePassword, port.takeDevicePassword);
    keep(clientPort.makeDeviceInfo, port.makeDeviceInfo);
    keep(clientPort.makeDescriptorMessage, port.makeDescriptorMessage);
    keep(clientPort.makeDeviceUnbound, port.makeDeviceUnbound);
    keep(clientPort.makeTextNotice, port.makeTextNotice);
}

void resetClientPort() {
    clientPort = noClientSide;
}

ClientTexts readClientTexts(uint16_t connectionId) {
    ClientTexts texts;
    ClientSnapshot client;
    memset(&client, 0, sizeof client);
    if (!clientPort.copyClient(connectionId, &client)) return texts; // gone: empty texts
    copyText(texts.clientIdText, client.clientIdText);
    // An address with no text form clears ipKnown, so ip() gives null; a connection that has gone
    // returned above with ipKnown still true, so ip() gives "".
    texts.ipKnown = addressToText(reinterpret_cast<const sockaddr*>(&client.peerAddress),
                                  texts.ipText, sizeof texts.ipText) != nullptr;
    return texts;
}
