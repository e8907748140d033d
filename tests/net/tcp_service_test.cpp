/*
 * Checks how the TCP service opens its listening socket and how it accepts and drops clients. The
 * fixture cases set properties and the IPv6 option, call tcpServiceInit directly, then compare its
 * result, the reported port and the captured log. The last test starts the whole set of services
 * and follows real clients through connection, shutdown and stop. Properties and command line
 * options are shared by the process, so the fixture resets those it uses around each case.
 */
#include "captured_log.h"
#include "net_test_client.h"

#include "core/command_line.h"
#include "core/config_store.h"
#include "net/transport/client_list.h"
#include "net/requests/handler_table.h"
#include "net/requests/request_wiring.h"
#include "net/transport/network_service.h"
#include "net/transport/tcp_service.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace nettest;

namespace {

class TcpServiceInit : public ::testing::Test {
  protected:
    void SetUp() override {
        service = newTcpService();
        removeProperty("NetworkInterface");
        commandLineOptions.preferIpv6 = false;
    }
    void TearDown() override {
        // A case whose init failed leaves listenSocket at -1, so there is nothing to close.
        if (service->listenSocket >= 0) close(service->listenSocket);
        free(service);
        removeProperty("TCPPort");
        removeProperty("NetworkInterface");
        commandLineOptions.preferIpv6 = false;
    }

    // The port of the "Listening on" line, or -1 when there is none.
    int listeningLine(const std::string& where, const std::string& tail) {
        std::smatch match;
        // The match keeps iterators into this string, so it has to be a named variable that
        // outlives the search.
        std::string text = log.text();
        // Both arguments are spliced in as regex source, so callers escape dots and parentheses.
        // With an empty tail the pattern still expects a space between the port and the newline.
        std::regex line("LOG_INFO    Listening on " + where + " at TCP port ([0-9]+) " + tail +
                        "\n");
        return std::regex_search(text, match, line) ? std::stoi(match[1]) : -1;
    }

    NetworkService* service = nullptr;
    // No port can be -7, so finding it unchanged shows that a failed init did not write its
    // output.
    int32_t port = -7;
    CapturedLog log;
};

TEST_F(TcpServiceInit, PortZeroListensOnAPortTheSystemChooses) {
    setProperty("TCPPort", "0");
    ASSERT_TRUE(tcpServiceInit(service, &port));
    EXPECT_GT(port, 0);
    // A missing line yields -1, which cannot equal a port already found to be above zero.
    EXPECT_EQ(listeningLine("all network interfaces", ""), port) << log.text();
    TestClient client;
    EXPECT_TRUE(client.connectTo(port)) << "the socket listens";
}

TEST_F(TcpServiceInit, PortInUseFailsWithoutALineOfItsOwn) {
    setProperty("TCPPort", "0");
    ASSERT_TRUE(tcpServiceInit(service, &port));
    NetworkService* second = newTcpService();
    // The first service still listens on this port, so the second bind collides with it.
    setProperty("TCPPort", std::to_string(port));
    int32_t secondPort = -7;
    EXPECT_FALSE(tcpServiceInit(second, &secondPort));
    EXPECT_EQ(secondPort, -7);
    EXPECT_EQ(second->listenSocket, -1);
    free(second);
    EXPECT_EQ(log.text().find("Error"), std::string::npos) << log.text();
}

TEST_F(TcpServiceInit, PortOutsideTheRangeIsRefused) {
    // One value just past each end of the range, and one too large for 32 bits.
    for (const char* value : {"65536", "-1", "99999999999"}) {
        setProperty("TCPPort", value);
        EXPECT_FALSE(tcpServiceInit(service, &port)) << value;
        EXPECT_EQ(port, -7);
    }
    EXPECT_TRUE(
        log.hasLine("LOG_ERR    ", "Error, TCPPort 65536 is not a port number (0 to 65535)"));
    EXPECT_TRUE(log.hasLine("LOG_ERR    ", "Error, TCPPort -1 is not a port number (0 to 65535)"));
    EXPECT_EQ(log.text().find("Listening"), std::string::npos);
}

TEST_F(TcpServiceInit, PreferIpv6ListensDualStack) {
    setProperty("TCPPort", "0");
    commandLineOptions.preferIpv6 = true;
    ASSERT_TRUE(tcpServiceInit(service, &port));
    EXPECT_EQ(listeningLine("all network interfaces", "\\(IPv6 dual-stack\\)"), port) << log.text();
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(service->listenSocket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(bound.ss_family, AF_INET6);
    TestClient v4, v6;
    EXPECT_TRUE(v4.connectTo(port, "127.0.0.1"));
    EXPECT_TRUE(v6.connectTo(port, "::1"));
}

TEST_F(TcpServiceInit, NetworkInterfaceNamesTheAddress) {
    setProperty("TCPPort", "0");
    setProperty("NetworkInterface", "127.0.0.1");
    commandLineOptions.preferIpv6 = true; // has no effect with an interface set
    ASSERT_TRUE(tcpServiceInit(service, &port));
    EXPECT_EQ(listeningLine("127\\.0\\.0\\.1", ""), port) << log.text();
}

TEST_F(TcpServiceInit, ResolverFailureIsLogged) {
    setProperty("TCPPort", "0");
    // The .invalid domain is reserved and never resolves; the 0 after the colon in the expected
    // text is the TCPPort set above.
    setProperty("NetworkInterface", "no such host name.invalid");
    EXPECT_FALSE(tcpServiceInit(service, &port));
    EXPECT_NE(log.text().find("calling getaddrinfo for no such host name.invalid:0"),
              std::string::npos)
        << log.text();
}

// The accept loop over a real listener: clients become listed, stop ends it within a second
// or so, and once shutdown has begun nothing new is added.
TEST(TcpServiceThreads, AcceptsUntilStopped) {
    CapturedLog log;
    setProperty("TCPPort", "0");
    setProperty("PingInterval", "60");
    fillHandlerTable();
    createClientList();
    installRequestWiring();
    createServiceList();
    createServices();
    int32_t port = 0;
    ASSERT_TRUE(initServices(&port));
    ASSERT_TRUE(startServices());

    TestClient first(port);
    first.sendMessage(message(2));
    // Waiting for a reply means the server has handled this client before the log is read.
    ASSERT_TRUE(first.next());
    EXPECT_NE(log.text().find("127.0.0.1 connected as connection "), std::string::npos);
    EXPECT_NE(log.text().find(" (Standard TCP)\n"), std::string::npos);

    // From here on new clients are turned away, although the listening socket stays open until
    // stopServices.
    removeAllClients("server shutdown");
    EXPECT_TRUE(first.closedByServer(30));
    TestClient late(port); // accepted by the kernel, refused by the server
    EXPECT_TRUE(late.closedByServer(30));
    {
        // The service threads are still running, so the list is read under its mutex.
        MutexLock lock(clientList->mutex);
        EXPECT_EQ(listFrontLocked(clientList), nullptr);
    }
    stopServices();
    TestClient after;
    EXPECT_FALSE(after.connectTo(port)) << "the listening socket is closed";
    removeRequestWiring();
    destroyClientList();
    destroyServices();
}

} // namespace
