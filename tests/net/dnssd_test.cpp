/*
 * Tests how the server announces itself on the local network, either by a service file for Avahi
 * or by a built-in mDNS responder. The responder runs on its own thread against a fake engine that
 * records each call and returns the results a test has set. Tests set those results before
 * startDnssd(), wait for a recorded call, may deliver a status, and compare the records after
 * stopDnssd(). Settings are global, so DnssdSettings resets them around each test.
 */
#include "captured_log.h"
#include "core/command_line.h"
#include "core/config_store.h"
#include "core/platform.h"
#include "core/server_serial.h"
#include "core/startup_settings.h"
#include "core/text.h"
#include "fake_root.h"
#include "net/dnssd/dnssd.h"
#include "net/dnssd/mdns_engine.h"
#include "net/transport/network_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A missing file reads as an empty string, so comparing the text also shows that the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keys, TLS setting, port and serial the tests change, put back afterwards.
struct DnssdSettings {
    DnssdSettings() {
        for (const char* key : keys)
            removeProperty(key);
        // The serial is a global buffer that the next line overwrites, so the old text is copied
        // out first.
        savedSerial = serverSerial;
        copyText(serverSerial, "0011aabbccdd");
        advertisedPort = 7575;
    }
    ~DnssdSettings() {
        for (const char* key : keys)
            removeProperty(key);
        copyText(serverSerial, savedSerial.c_str());
        startupSettings.sslCert.reset();
        platformInfo.hasAvahiServices = false;
        commandLineOptions.preferIpv6 = false;
        advertisedPort = 0;
        // Puts the real engine and the normal retry pause back; otherwise a later test would run
        // against a fake that is gone.
        setMdnsEngineForTesting(nullptr);
        setDnssdRetryPauseForTesting(5000);
    }
    static constexpr const char* keys[] = {"DNSFriendlyName", "MDNSServiceName",
                                           "UseAVAHIServiceFile"};
    std::string savedSerial;
};

TEST(Dnssd, NamesAndTypes) {
    // An instance name is cut to 127 bytes and a service type to 31. The _ssl_ prefix counts
    // towards the 31: with its 5 characters 26 letters fit, while without it the underscore, 26
    // letters and 4 digits do.
    struct Case {
        const char* name;
        std::string friendlyName; // empty: unset
        const char* serviceName;
        bool tls;
        std::string instance, type;
    } cases[] = {
        {"defaults", "", nullptr, false, "Tessaralink USB Sharing", "_tlusb._tcp"},
        {"tls", "", nullptr, true, "Tessaralink USB Sharing (SSL)", "_ssl_tlusb._tcp"},
        {"cut to 127", std::string(200, 'n'), nullptr, false, std::string(127, 'n'), "_tlusb._tcp"},
        {"type cut with tls", "", "_abcdefghijklmnopqrstuvwxyz0123456789._tcp", true,
         "Tessaralink USB Sharing (SSL)", "_ssl_abcdefghijklmnopqrstuvwxyz"},
        {"type cut", "", "_abcdefghijklmnopqrstuvwxyz0123456789._tcp", false,
         "Tessaralink USB Sharing", "_abcdefghijklmnopqrstuvwxyz0123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so a name or certificate set by one does not reach the next.
        DnssdSettings settings;
        if (!c.friendlyName.empty()) setProperty("DNSFriendlyName", c.friendlyName);
        if (c.serviceName) setProperty("MDNSServiceName", c.serviceName);
        if (c.tls) startupSettings.sslCert = "/etc/cert.pem";
        EXPECT_EQ(dnssdInstanceName(), c.instance);
        EXPECT_EQ(dnssdServiceType(), c.type);
    }
}

// The limit is in bytes, and a character that would cross it is dropped whole. With 62 letters, a
// two-byte character would end at byte 64, so 62 bytes remain; with 61 letters it ends at 63 and
// stays. The three-byte and four-byte cases also reach 64 and lose the whole character.
TEST(Dnssd, CutsOnCharacterBoundaries) {
    struct Case {
        std::string text;
        size_t limit;
        std::string cut;
    } cases[] = {
        {"short", 63, "short"},
        {std::string(64, 'a'), 63, std::string(63, 'a')},
        {std::string(62, 'a') + "\xc3\xa9", 63, std::string(62, 'a')},
        {std::string(61, 'a') + "\xc3\xa9", 63, std::string(61, 'a') + "\xc3\xa9"},
        {std::string(61, 'a') + "\xe2\x82\xac", 63, std::string(61, 'a')},
        {std::string(60, 'a') + "\xf0\x9f\x98\x80", 63, std::string(60, 'a')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cutUtf8(c.text, c.limit), c.cut) << c.text.size();
}

TEST(Dnssd, ServiceFileIsWrittenEscapedAndRemoved) {
    DnssdSettings settings;
    FakeRoot root;
    root.makeDirectory("/etc/avahi/services");
    // With this set and UseAVAHIServiceFile left unset, startDnssd() writes the service file and
    // no engine is needed.
    platformInfo.hasAvahiServices = true;
    setProperty("DNSFriendlyName", "Tom & Jerry's <lab> \"USB\"");
    // The serial becomes the TXT record, so it has to be escaped like the name.
    copyText(serverSerial, "a&b");
    commandLineOptions.preferIpv6 = true;
    startDnssd();
    std::string file = root.path("/etc/avahi/services/tlusbd.service");
    EXPECT_EQ(readFile(file), "<service-group>\n"
                              "\t<name>Tom &amp; Jerry&apos;s &lt;lab&gt; &quot;USB&quot;</name>\n"
                              "\t<service protocol=\"ipv6\">\n"
                              "\t\t<type>_tlusb._tcp</type>\n"
                              "\t\t<port>7575</port>\n"
                              "\t\t<txt-record>a&amp;b</txt-record>\n"
                              "\t</service>\n"
                              "</service-group>");
    stopDnssd();
    EXPECT_FALSE(std::ifstream(file).good());

    // A name longer than a label is cut on a character boundary; someone removing the file
    // first makes the shutdown no worse.
    setProperty("DNSFriendlyName", std::string(62, 'x') + "\xc3\xa9" + "tail");
    commandLineOptions.preferIpv6 = false;
    startDnssd();
    EXPECT_NE(readFile(file).find("<name>" + std::string(62, 'x') + "</name>"), std::string::npos);
    EXPECT_NE(readFile(file).find("protocol=\"ipv4\""), std::string::npos);
    std::remove(file.c_str());
    stopDnssd();
}

// A fake engine whose iterate waits for a wakeup, and whose answers a test sets.
struct FakeEngine {
    std::mutex mutex;
    std::condition_variable changed;
    int initResult = MDNS_OK;
    int registerResult = MDNS_OK;
    int renameResult = MDNS_OK;
    // Stays set until an iterate consumes it, so a wakeup that comes between two iterates is not
    // lost.
    bool woken = false;
    std::vector<std::string> calls;
    std::string label, type, domain, txt;
    uint16_t port = 0;
    void (*callback)(int) = nullptr;
    std::vector<int> pendingStatuses; // delivered from the next iterate

    // The caller must hold the mutex. The notification wakes a test blocked in waitFor().
    void record(const std::string& call) {
        calls.push_back(call);
        changed.notify_all();
    }
    // Counts calls since the engine was made, not since the last wait: waitFor("register", 2) is
    // met by the second registration ever. Returns false after 60 seconds.
    bool waitFor(const std::string& call, size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            return size_t(std::count(calls.begin(), calls.end(), call)) >= count;
        });
    }
    // Queues the status for the next iterate, so the callback runs on the responder's thread as it
    // would with a real engine.
    void deliver(int status) {
        std::lock_guard<std::mutex> lock(mutex);
        pendingStatuses.push_back(status);
        woken = true;
        changed.notify_all();
    }
};
// The functions in the table capture nothing, so they reach the current test's engine through this
// pointer. It must be set before the responder starts and stay set until it has stopped.
FakeEngine* fake = nullptr;

const MdnsEngine fakeEngine = {
    .init =
        [](void (*callback)(int)) {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->callback = callback;
            fake->record("init");
            return fake->initResult;
        },
    .registerService =
        [](const char* label, const char* type, const char* domain, uint16_t port,
           const char* txt) {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->label = label;
            fake->type = type;
            fake->domain = domain;
            fake->port = port;
            // A std::string cannot be assigned from null, so a missing TXT record gets a marker
            // the tests can tell from an empty one.
            fake->txt = txt ? txt : "<none>";
            fake->record("register");
            return fake->registerResult;
        },
    .renameAndReregister =
        [] {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->record("rename");
            return fake->renameResult;
        },
    .deregister =
        [] {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->record("deregister");
        },
    .iterate =
        [](int timeoutMs) {
            // The statuses are moved out under the lock and delivered after its release. A
            // callback that called back into the engine, for example to rename, would otherwise
            // block on the mutex this thread already holds.
            std::vector<int> statuses;
            {
                std::unique_lock<std::mutex> lock(fake->mutex);
                fake->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [] { return fake->woken; });
                fake->woken = false;
                statuses.swap(fake->pendingStatuses);
            }
            for (int status : statuses)
                fake->callback(status);
            return 0;
        },
    .wakeup =
        [] {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->woken = true;
            fake->changed.notify_all();
        },
    .close =
        [] {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->record("close");
        },
    .instanceName = [] { return "Lab"; },
};

// The settings member is built before the constructor body runs, so its clearing of the properties
// comes first and UseAVAHIServiceFile stays "0". Each test must call stopDnssd() before this goes
// out of scope, as the engine goes with it.
struct ResponderWorld {
    ResponderWorld() {
        fake = &engine;
        setMdnsEngineForTesting(&fakeEngine);
        setProperty("UseAVAHIServiceFile", "0");
        setDnssdRetryPauseForTesting(20);
    }
    ~ResponderWorld() { fake = nullptr; }
    DnssdSettings settings;
    FakeEngine engine;
    CapturedLog log;
};

TEST(DnssdResponder, RegistersTheInstanceAndWithdrawsItAtStop) {
    ResponderWorld w;
    FakeRoot root;                        // without /etc/avahi/services
    platformInfo.hasAvahiServices = true; // but it was there at start-up: the responder runs
    setProperty("UseAVAHIServiceFile", "1");
    setProperty("DNSFriendlyName", std::string(70, 'L'));
    startDnssd();
    // Without this wait the stop could come before the thread has registered, and the list of
    // calls below would be shorter.
    ASSERT_TRUE(w.engine.waitFor("register"));
    stopDnssd();
    // The calls can be read without the mutex, since stopDnssd() has joined the responder's
    // thread.
    EXPECT_EQ(w.engine.calls,
              (std::vector<std::string>{"init", "register", "deregister", "close"}));
    // The 70-letter name is cut to the 63 bytes a DNS label can hold.
    EXPECT_EQ(w.engine.label, std::string(63, 'L'));
    EXPECT_EQ(w.engine.type, "_tlusb._tcp");
    EXPECT_EQ(w.engine.domain, "local.");
    EXPECT_EQ(w.engine.port, 7575);
    EXPECT_EQ(w.engine.txt, "0011aabbccdd");
    EXPECT_TRUE(w.log.hasLine("LOG_INFO   ",
                              "Linux AVAHI daemon not installed, using built-in mdns server "
                              "instead"));
}

// Here the directory exists and the setting alone turns the file off, so the log must not say that
// Avahi is missing.
TEST(DnssdResponder, ServiceFileOffRunsTheResponderWithoutTheNotInstalledLine) {
    ResponderWorld w;
    FakeRoot root;
    root.makeDirectory("/etc/avahi/services");
    platformInfo.hasAvahiServices = true;
    startDnssd();
    ASSERT_TRUE(w.engine.waitFor("register"));
    stopDnssd();
    EXPECT_EQ(w.log.text().find("not installed"), std::string::npos);
    EXPECT_FALSE(std::ifstream(root.path("/etc/avahi/services/tlusbd.service")).good());
}

TEST(DnssdResponder, NameConflictRenames) {
    ResponderWorld w;
    // The rename itself is refused. That is logged, and the single init at the end shows that the
    // engine was not started again for it.
    w.engine.renameResult = -65540;
    startDnssd();
    ASSERT_TRUE(w.engine.waitFor("register"));
    w.engine.deliver(MDNS_NAME_CONFLICT);
    ASSERT_TRUE(w.engine.waitFor("rename"));
    w.engine.deliver(MDNS_OK);
    w.engine.deliver(MDNS_MEM_FREE);
    stopDnssd();
    EXPECT_TRUE(w.log.hasLine("LOG_ERR    ", "Error -65540 renaming dnssd service"));
    EXPECT_EQ(std::count(w.engine.calls.begin(), w.engine.calls.end(), "init"), 1);
}

TEST(DnssdResponder, RefusedRegistrationIsRetriedAfterThePause) {
    ResponderWorld w;
    w.engine.registerResult = -65540;
    startDnssd();
    // The third registration proves two full rounds of refusal, close and pause; ResponderWorld
    // shortens the pause to 20 ms.
    ASSERT_TRUE(w.engine.waitFor("register", 3));
    stopDnssd();
    EXPECT_TRUE(w.log.hasLine("LOG_ERR    ", "There was an error registering the dnssd service "
                                             "-65540"));
    // Each attempt closes the engine; a refused one has nothing to withdraw.
    EXPECT_EQ(std::count(w.engine.calls.begin(), w.engine.calls.end(), "deregister"), 0);
    // At least three, as further attempts may fit in before the stop takes effect.
    EXPECT_GE(std::count(w.engine.calls.begin(), w.engine.calls.end(), "close"), 3);
}

TEST(DnssdResponder, FailureReportedLaterStartsOver) {
    ResponderWorld w;
    startDnssd();
    ASSERT_TRUE(w.engine.waitFor("register"));
    // The registration had been accepted, so this failure arrives through the callback. A second
    // registration shows that the responder began again.
    w.engine.deliver(MDNS_FAILURE);
    ASSERT_TRUE(w.engine.waitFor("register", 2));
    stopDnssd();
    EXPECT_TRUE(w.log.hasLine("LOG_WARNING", "mdns callback: Lab Unknown Status -65537"));
}

TEST(DnssdResponder, EngineThatCannotStartEndsTheResponder) {
    ResponderWorld w;
    // The log line below carries -65537 and not this value. An engine that did not start is
    // neither closed nor tried again, so init is the one call recorded.
    w.engine.initResult = -3;
    startDnssd();
    ASSERT_TRUE(w.engine.waitFor("init"));
    stopDnssd();
    EXPECT_EQ(w.engine.calls, std::vector<std::string>{"init"});
    EXPECT_TRUE(w.log.hasLine("LOG_ERR    ", "Error -65537 initializing the mDNS system"));
}

TEST(DnssdResponder, StopEndsThePauseAtOnce) {
    ResponderWorld w;
    w.engine.registerResult = -65540;
    setDnssdRetryPauseForTesting(600000);
    startDnssd();
    // The close ends the refused attempt, so the responder is then at or about to enter its pause
    // when the stop comes.
    ASSERT_TRUE(w.engine.waitFor("close"));
    auto started = std::chrono::steady_clock::now();
    stopDnssd();
    // Only the address watcher's one-second poll can hold the join up; the pause is ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

} // namespace
