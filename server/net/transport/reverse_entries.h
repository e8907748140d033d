// The configured list of reverse clients: "host:port" entries separated by commas. The
// connector and the requests that edit the list split an entry the same way, at its last ':'.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ReverseListKeys {
    const char* listKey; // ReverseClients, or SSLReverseClients with TLS
    const char* portKey; // ReverseClientsPort, or SSLReverseClientsPort
    int32_t defaultPort; // 7573, or 7572
};

// The keys of the plain or the TLS list.
ReverseListKeys reverseListKeys(bool tls);
// The keys of the list this run uses (TLS when SSLCert was set at start-up).
ReverseListKeys activeReverseListKeys();

struct ReverseEntry {
    std::string_view host;
    std::optional<std::string_view> port; // none without a ':'
};

// Splits at the last ':'.
ReverseEntry splitReverseEntry(std::string_view entry);
