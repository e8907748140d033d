/*
 * Picks the setting names and default port of the plain or TLS list, and splits entries into views
 * over the caller's text.
 */
#include "net/transport/reverse_entries.h"

#include "core/startup_settings.h"

ReverseListKeys reverseListKeys(bool tls) {
    if (tls) return {"SSLReverseClients", "SSLReverseClientsPort", 7572};
    return {"ReverseClients", "ReverseClientsPort", 7573};
}

ReverseListKeys activeReverseListKeys() {
    return reverseListKeys(startupSettings.sslCert.has_value());
}

ReverseEntry splitReverseEntry(std::string_view entry) {
    // "alpha:7600" gives host "alpha" and port "7600"; a trailing ':' gives an empty port, not
    // nullopt.
    size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos) return {entry, std::nullopt};
    return {entry.substr(0, colon), entry.substr(colon + 1)};
}
