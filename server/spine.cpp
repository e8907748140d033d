// The spine of tlusbd: brings the daemon up in a fixed order, parks the main thread until
// SIGTERM or SIGINT, and takes everything down again in order.
#include "spine.h"

#include "core/client_id_map.h"
#include "core/command_line.h"
#include "core/config_store.h"
#include "core/daemonize.h"
#include "core/left_out_lines_writer.h"
#include "core/log.h"
#include "core/memory_return.h"
#include "core/platform.h"
#include "core/server_serial.h"
#include "core/server_state.h"
#include "core/service_manager.h"
#include "core/signals.h"
#include "core/startup_settings.h"
#include "core/text.h"
#include "core/usb_access.h"
#include "core/usb_autoprobe.h"
#include "net/dnssd/dnssd.h"
#include "net/requests/handler_table.h"
#include "net/requests/request_wiring.h"
#include "net/requests/server_requests.h"
#include "net/transport/client_list.h"
#include "net/transport/net_settings.h"
#include "net/transport/network_service.h"
#include "relay/relay_service.h"
#include "usb/binding/bind_queue.h"
#include "usb/binding/binding.h"
#include "usb/devices/device_manager.h"
#include "usb/devices/nicknames.h"
#include "usb/discovery/device_discovery.h"
#include "usb/engine/transfer_threads.h"
#include "usb/engine/urb_sizes.h"
#include "usb/usb_settings.h"

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

uint32_t serverState = SERVER_STARTING;

namespace {

enum ExitCode {
    EXIT_NORMAL = 0,
    EXIT_CONFIGURATION = 1,
    EXIT_PERMISSION = 2,
    EXIT_START_FAILED = 5,
    EXIT_COMMAND_LINE = 6,
    EXIT_DAEMON = 7,
    EXIT_SIGNALS = 8,
    EXIT_INITIALISATION = 9,
};

// How far start-up got, so that an exit releases exactly what was set up.
struct Progress {
    bool configurationLoaded = false;
    bool writerStarted = false;
    bool listsBuilt = false; // nicknames, bind queue and ClientIdMap exist
    bool bindThreadRunning = false;
    bool leftOutLinesWriterRunning = false;
    bool servicesBuilt = false; // the client list and the services exist
};

template <typename... Args> void notifyOnReadyNas(const char* format, Args... args) {
    if (platformInfo.platformId == PLATFORM_READYNAS) notifyServiceManager(format, args...);
}

void stopBindThreadOnce(Progress& progress) {
    if (!progress.bindThreadRunning) return;
    stopBindThread();
    progress.bindThreadRunning = false;
}

int finish(int code, Progress& progress) {
    if (progress.listsBuilt) {
        destroyNicknameList();
        destroyClientIdMap();
        stopBindThreadOnce(progress);
        destroyBindQueue();
    }
    if (progress.servicesBuilt) {
        removeRequestWiring();
        destroyClientList();
        destroyServices();
    }
    if (progress.configurationLoaded) {
        if (progress.writerStarted) stopConfigWriter();
        finalSaveAndFreeConfiguration();
    }
    if (progress.leftOutLinesWriterRunning) stopLeftOutLinesWriter();
    logAllLeftOutLines();
    logInfo(">>> Shutdown <<<");
    closeLogStream();
    closeLog();
    return code;
}

int failStartup(int code, Progress& progress, const char* status) {
    serverState = SERVER_FAILED;
    notifyOnReadyNas(status, 5u);
    return finish(code, progress);
}

// Every client holds a socket: a thousand clients need more descriptors than the common soft
// limit of 1024. The soft limit is set to DESCRIPTOR_SOFT_LIMIT (the hard limit when lower),
// whatever was inherited: each client also runs several threads, and idle connections from one
// host must not take the machine's threads. Past it the accept loops back off as for any
// shortage.
constexpr rlim_t DESCRIPTOR_SOFT_LIMIT = 4096;

void setDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t wanted = limit.rlim_max < DESCRIPTOR_SOFT_LIMIT ? limit.rlim_max : DESCRIPTOR_SOFT_LIMIT;
    if (limit.rlim_cur == wanted) return;
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int daemonMain(int argc, char** argv) {
    Progress progress;

    detectPlatform();
    int commandLine = parseCommandLine(argc, argv);
    logInfo(">>> Starting %s v%u.%u.%u (Built: %s, %s)<<<", "Tessaralink USB Server", 4u, 5u, 0u,
            __DATE__, __TIME__);
    if (commandLine == COMMAND_LINE_ERROR) return finish(EXIT_COMMAND_LINE, progress);
    if (commandLine == COMMAND_LINE_USAGE || commandLineOptions.exitAtOnce)
        return finish(EXIT_NORMAL, progress);
    if (commandLineOptions.daemonize) makeOptionPathsAbsolute();

    if (!loadConfiguration(commandLineOptions.configPath, 1)) {
        fputs("Failed to load configuration", stderr);
        return finish(EXIT_CONFIGURATION, progress);
    }
    progress.configurationLoaded = true;

    if (usbAccessDenied() && geteuid() != 0) {
        notifyOnReadyNas("STATUS=Permission denied\nERRNO=%u", 1u);
        fputs("Permission denied, did you run with sudo?\n", stderr);
        return finish(EXIT_PERMISSION, progress);
    }
    if (!installSignalHandlers()) {
        notifyOnReadyNas("STATUS=Sighandler installation failed\nERRNO=%u", 5u);
        return finish(EXIT_SIGNALS, progress);
    }
    if (commandLineOptions.daemonize) {
        int result = daemonize();
        if (result == DAEMON_PARENT) return EXIT_NORMAL;
        if (result == DAEMON_FAILED) {
            notifyOnReadyNas("STATUS=Daemon failed to start\nERRNO=%u", 10u);
            return finish(EXIT_DAEMON, progress);
        }
    }
    serverState = SERVER_STARTING;
    setDescriptorLimit();

    readTlsSettings();
    if (!loadServerSerial()) {
        logError("Failed to load serial number");
        fputs("Failed to load serial number", stderr);
        return failStartup(EXIT_INITIALISATION, progress,
                           "STATUS=Server failed to inintialize\nERRNO=%u");
    }
    loadUsbSettings();
    loadNetSettings();
    fillHandlerTable();
    createNicknameList();
    loadDeviceNicknames();
    createBindQueue();
    createClientIdMap();
    progress.listsBuilt = true;
    // Before the first thread: glibc's allocator is set up while no other thread runs.
    prepareMemoryReturn();
    if (!startLeftOutLinesWriter())
        return failStartup(EXIT_INITIALISATION, progress,
                           "STATUS=Server failed to inintialize\nERRNO=%u");
    progress.leftOutLinesWriterRunning = true;
    if (int err = startBindThread()) {
        logError("Failed to create bindUnbindProcessingThread due to error %d (%s)", err,
                 errorText(err));
        logError("Failed to initialize NetworkServer");
        fputs("Failed to initialize NetworkServer", stderr);
        return failStartup(EXIT_INITIALISATION, progress,
                           "STATUS=Server failed to inintialize\nERRNO=%u");
    }
    progress.bindThreadRunning = true;
    createServiceList();
    listAppend(serviceList, newRelayService(startupSettings.sslCert.has_value()));
    createClientList();
    installRequestWiring();
    createServices();
    progress.servicesBuilt = true;
    serverState = SERVER_INITIALISED;

    if (!saveAndClearUsbAutoprobe())
        return failStartup(EXIT_START_FAILED, progress, "STATUS=Server failed to start\nERRNO=%u");

    createDeviceList();
    createBindingList();
    setUrbSizesFromKernel();
    startTransferThreads();

    // A start that fails is handled like a failed init: startServices has stopped what it started.
    if (!initServices(&advertisedPort) || !startServices()) {
        cleanupServices();
        logError("Error starting server");
        restoreUsbAutoprobe();
        stopBindThreadOnce(progress);
        // The device manager goes first: its removals still queue to the dead-device thread.
        stopDeviceManager();
        destroyBindingList();
        stopTransferThreads();
        return failStartup(EXIT_START_FAILED, progress, "STATUS=Server failed to start\nERRNO=%u");
    }
    startUeventMonitor();
    enumerateDevices();
    startHotplugThread();
    const bool advertising = getBoolPropertyOr("UseAVAHI", "1");
    if (advertising) startDnssd();
    serverState = SERVER_RUNNING;

    notifyOnReadyNas("STATUS=Successfully started\nREADY=1\nMAINPID=%lu",
                     static_cast<unsigned long>(getpid()));
    startConfigWriter();
    progress.writerStarted = true;

    if (!commandLineOptions.daemonize) {
        fputs("Tessaralink USB Server is running...press CTRL-C to stop\n", stdout);
        fflush(stdout);
    }
    waitForStopSignal();
    if (!commandLineOptions.daemonize) {
        fputs("Stopping...\n", stdout);
        fflush(stdout);
    }

    // A rescan admits devices and claims hubs: it ends before those lists go.
    stopRescans();
    stopUeventMonitor();
    releaseClaimedHubsAndCreatedNodes();
    stopHotplugThread();
    if (advertising) stopDnssd();
    removeAllClients("server shutdown");
    waitForRenameThreads();
    stopServices();
    // The bind thread uses the device, binding and client lists until it ends.
    stopBindThreadOnce(progress);
    stopDeviceManager();
    destroyBindingList();
    stopTransferThreads();
    restoreUsbAutoprobe();
    serverState = SERVER_STOPPED;
    return finish(EXIT_NORMAL, progress);
}
