// Event commands that concern one client connection, and the socket-address printer used for
// log lines and address placeholders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// Installed by the network layer at start-up (the client list lives there): copies the fields
// of the client with `connectionId` under the client-list lock and releases it before
// returning. `clientIdText` (64 bytes) or `peerAddress` may be null when that field is not
// wanted. Returns false, destinations untouched, when no client has that connection id.
using ClientFieldsCopier = bool (*)(uint16_t connectionId, char* clientIdText,
                                    sockaddr_storage* peerAddress);

// Replaces the installed copier (null: no client is ever found).
void installClientFieldsCopier(ClientFieldsCopier copier);

// Runs `commandTemplate` with $CLIENT_ID$ and $CLIENT_IP$ of the connection filled in and waits
// for it. Returns 1 when the command ran and exited with status 1, else 0 (failures logged
// with `eventName`). A connection no longer listed gives an empty id and the all-zero address.
int runClientEventCommand(const char* eventName, const char* commandTemplate,
                          uint16_t connectionId);

// The numeric text of `address` (which has room for a sockaddr_in6 unless it is IPv4) in
// `destination`; an IPv4-mapped IPv6 address prints as dotted IPv4, and any family other than
// IPv4 is read as IPv6. Returns `destination`, or null when the text does not fit.
char* addressToText(const sockaddr* address, char* destination, size_t size);
