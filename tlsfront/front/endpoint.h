// IPv4 endpoints given as "host:port", where host is an IPv4 literal or an interface name.
#pragma once

#include <netinet/in.h>

// Splits at the last ':'; port 1-65535 in decimal; an empty host is 0.0.0.0; an interface name
// gives its first IPv4 address. No host-name lookup. Returns 0, or -1 when the text does not
// resolve (longer than 127 characters, bad port, unknown host or interface without IPv4).
int endpointResolve(const char* text, sockaddr_in* address);

// A port written in decimal digits only, 1 to 65535; -1 otherwise.
int parsePort(const char* text);
