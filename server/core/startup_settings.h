// Settings that start-up reads once and keeps for the whole run.
#pragma once

#include <optional>
#include <string>

struct StartupSettings {
    std::optional<std::string> sslCert;    // SSLCert; the other TLS keys only when it is set
    std::optional<std::string> sslCaFile;  // SSLCAFile
    std::optional<std::string> sslCrlFile; // SSLCRLFile
    bool sslUseClientCerts;                // SSLUseClientCerts
};

extern StartupSettings startupSettings;

// Reads the TLS file settings and logs each one that is set.
void readTlsSettings();
