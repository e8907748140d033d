/*
 * Reads the TLS keys into the shared startupSettings in one pass, with the certificate as the gate
 * for all the others.
 */
#include "core/startup_settings.h"

#include "core/config_store.h"
#include "core/log.h"

// Holds empty optionals and false until readTlsSettings runs.
StartupSettings startupSettings{};

void readTlsSettings() {
    startupSettings.sslCert = getProperty("SSLCert", nullptr);
    // Without a certificate the other keys are not even looked up, so a CA file or client
    // certificate demand in the configuration has no effect and is not logged.
    if (!startupSettings.sslCert) return;
    logInfo("Using SSL Server certificate at %s", startupSettings.sslCert->c_str());
    startupSettings.sslCaFile = getProperty("SSLCAFile", nullptr);
    if (startupSettings.sslCaFile)
        logInfo("Using SSL CA at %s", startupSettings.sslCaFile->c_str());
    startupSettings.sslCrlFile = getProperty("SSLCRLFile", nullptr);
    if (startupSettings.sslCrlFile)
        logInfo("Using SSL CRL's at %s", startupSettings.sslCrlFile->c_str());
    startupSettings.sslUseClientCerts = getBoolProperty("SSLUseClientCerts");
    if (startupSettings.sslUseClientCerts)
        logInfo("Clients are required to use SSL Client certificates");
    // The daemon runs on, but no certificate can be checked without a CA.
    if (startupSettings.sslUseClientCerts && !startupSettings.sslCaFile)
        logError("Error, SSLUseClientCerts is 1 but SSLCAFile is not set: no client certificate "
                 "can be verified, so every client will be refused");
}
