/*
 * Tests how client addresses become text and how event commands run with a client's id and address
 * filled in. The command tests use a real shell: a fake client list supplies the fields, a small
 * script in the fixture's directory writes its arguments to a file, and recorded() reads them
 * back. What is compared is therefore what the shell passed on after its own parsing, not the
 * command text. The log is captured where a test checks the messages.
 */
#include "captured_log.h"
#include "fake_root.h"

#include "core/client_event_command.h"
#include "core/event_command.h"

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

sockaddr_storage ipv4Address(const char* text) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    // The port is set although no expected text contains one: only the address is to be printed.
    in->sin_port = htons(7575);
    inet_pton(AF_INET, text, &in->sin_addr);
    return storage;
}

sockaddr_storage ipv6Address(const char* text) {
    sockaddr_storage storage{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(7575);
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    return storage;
}

const char* textOf(const sockaddr_storage& address, char* buffer, size_t size) {
    return addressToText(reinterpret_cast<const sockaddr*>(&address), buffer, size);
}

// An IPv4-mapped address (::ffff:a.b.c.d) prints as plain IPv4. The two after it must stay IPv6:
// one lacks the ffff group, the other ends in the same ffff:c633:6404 but has a non-zero prefix.
// Families other than the two internet ones give "::".
TEST(AddressText, Families) {
    sockaddr_storage unixAddress{};
    unixAddress.ss_family = AF_UNIX;
    struct {
        sockaddr_storage address;
        const char* text;
    } cases[] = {
        {ipv4Address("192.0.2.17"), "192.0.2.17"},
        {ipv4Address("0.0.0.0"), "0.0.0.0"},
        {ipv6Address("2001:db8::8a2e:370:7334"), "2001:db8::8a2e:370:7334"},
        {ipv6Address("::1"), "::1"},
        {ipv6Address("::ffff:198.51.100.4"), "198.51.100.4"},
        {ipv6Address("::198.51.100.4"), "::198.51.100.4"},
        {ipv6Address("fe80::1:ffff:c633:6404"), "fe80::1:ffff:c633:6404"},
        {sockaddr_storage{}, "::"},
        {unixAddress, "::"},
    };
    for (const auto& c : cases) {
        char buffer[64];
        // Filled with a non-zero character, so that a missing terminator shows up in the
        // comparison.
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(textOf(c.address, buffer, sizeof buffer), buffer);
        EXPECT_STREQ(buffer, c.text);
    }
}

TEST(AddressText, TooSmallDestination) {
    char buffer[10];
    EXPECT_EQ(textOf(ipv4Address("192.0.2.17"), buffer, sizeof buffer), nullptr);
    EXPECT_EQ(textOf(ipv6Address("2001:db8::1"), buffer, 11), nullptr);
    EXPECT_NE(textOf(ipv4Address("192.0.2.1"), buffer, sizeof buffer), nullptr);
}

// The clients the fake network layer lists.
struct ListedClient {
    uint16_t connectionId;
    const char* clientIdText;
    sockaddr_storage peerAddress;
};

// Global because copyListedClient gets no context argument; the fixture refills it for each test.
std::vector<ListedClient> listedClients;

// Either output may be null when the caller does not want it. For an unknown connection both are
// left untouched.
bool copyListedClient(uint16_t connectionId, char* clientIdText, sockaddr_storage* peerAddress) {
    for (const ListedClient& client : listedClients) {
        if (client.connectionId != connectionId) continue;
        if (clientIdText) strncpy(clientIdText, client.clientIdText, 64);
        if (peerAddress) *peerAddress = client.peerAddress;
        return true;
    }
    return false;
}

class ClientEvent : public testing::Test {
  protected:
    void SetUp() override {
        dir.writeScript("/args", "printf '%s\\0' \"$#\" \"$@\" > \"${0%/*}/out\"\n"
                                 "exit \"${EXIT_WITH:-0}\"\n");
        // Client 7's id holds a quote, a semicolon, both forms of command substitution and the
        // text of a placeholder. All of it must arrive as plain characters; if the shell ran any
        // of the touch commands, a file m would appear.
        listedClients = {
            {7, "it's; touch m $(touch m) `touch m` \"$CLIENT_IP$\"",
             ipv6Address("::ffff:192.0.2.7")},
            {8, "laptop", ipv6Address("2001:db8::8")},
            {9, "", ipv4Address("203.0.113.9")},
        };
        installClientFieldsCopier(copyListedClient);
    }
    void TearDown() override {
        installClientFieldsCopier(nullptr);
        listedClients.clear();
        // Reset here for every test, so a replaced shell does not carry over into the next one.
        setShellForTesting(nullptr);
    }

    // Commands run in the fixture's directory, where the client id would make its file m.
    std::string marker() const { return dir.path("/m"); }
    std::string args() const { return dir.path("/args"); }

    std::vector<std::string> recorded() {
        std::ifstream file(dir.path("/out"), std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        std::vector<std::string> fields;
        std::string field;
        // Each field ends in a NUL, so empty arguments are kept and no extra one appears at the
        // end.
        while (std::getline(content, field, '\0'))
            fields.push_back(field);
        // Drops the argument count that the script writes first.
        if (!fields.empty()) fields.erase(fields.begin());
        // Removed so that a later command that writes nothing cannot pass on this run's output.
        unlink(dir.path("/out").c_str());
        return fields;
    }

    FakeRoot dir;
};

// Each placeholder appears bare and inside quotes, double for the id and single for the address,
// and must be one argument either way; so the expected pair is listed twice. Connection 99 is not
// in the list and gets an empty id and "::".
TEST_F(ClientEvent, PlaceholdersFromTheClientRecord) {
    struct {
        uint16_t connectionId;
        std::vector<std::string> arguments;
    } cases[] = {
        {7, {listedClients[0].clientIdText, "192.0.2.7"}},
        {8, {"laptop", "2001:db8::8"}},
        {9, {"", "203.0.113.9"}},
        {99, {"", "::"}},
    };
    for (const auto& c : cases) {
        // Runs in the fixture's directory, where marker() looks for the file m.
        std::string command = "cd " + dir.path("") + " && " + args() +
                              " $CLIENT_ID$ $CLIENT_IP$ \"$CLIENT_ID$\" '$CLIENT_IP$'";
        EXPECT_EQ(runClientEventCommand("OnAddReverseClient", command.c_str(), c.connectionId), 0);
        std::vector<std::string> expected = c.arguments;
        expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(recorded(), expected) << c.connectionId;
    }
    EXPECT_NE(access(marker().c_str(), F_OK), 0) << "the client id ran a command";
}

TEST_F(ClientEvent, NoNetworkLayerMeansNoClient) {
    installClientFieldsCopier(nullptr);
    std::string command = args() + " $CLIENT_ID$ $CLIENT_IP$";
    EXPECT_EQ(runClientEventCommand("OnAddReverseClient", command.c_str(), 7), 0);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"", "::"}));
}

// The 42 shows that the shell still evaluates the template's own expressions and quoting.
TEST_F(ClientEvent, TemplateWithoutPlaceholdersRunsUnchanged) {
    std::string command = args() + " 'a b' \"$((6 * 7))\" c\\ d";
    EXPECT_EQ(runClientEventCommand("OnAddReverseClient", command.c_str(), 8), 0);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"a b", "42", "c d"}));
}

// Only 0 and 1 pass through as answers. Any other status is logged and becomes 0, including the
// shell's 127 for a command not found. A death by signal also gives 0, with the signal's number in
// the message: 9 for KILL, 15 for TERM.
TEST_F(ClientEvent, ExitStatusIsTheAnswer) {
    struct {
        const char* command;
        int result;
        const char* logged; // null: nothing logged
    } cases[] = {
        {"exit 0", 0, nullptr},
        {"", 0, nullptr},
        {"exit 1", 1, nullptr},
        {"EXIT_WITH=1 ARGS $CLIENT_ID$", 1, nullptr},
        {"exit 2", 0, "Unknown return value 2 from OnRemoveReverseClient"},
        {"exit 255", 0, "Unknown return value 255 from OnRemoveReverseClient"},
        {"/nonexistent/command", 0, "Unknown return value 127 from OnRemoveReverseClient"},
        {"kill -KILL $$", 0, "Error 0 unhandled signal 0:9 running OnRemoveReverseClient, Success"},
        {"kill -TERM $$", 0,
         "Error 0 unhandled signal 0:15 running OnRemoveReverseClient, Success"},
    };
    for (const auto& c : cases) {
        std::string command = c.command;
        // The script's path is known only at run time, so it is put in place of ARGS here.
        if (size_t at = command.find("ARGS"); at != std::string::npos)
            command.replace(at, 4, args());
        // A new capture for each case, so the check for an empty log sees one command's output
        // only.
        CapturedLog log;
        EXPECT_EQ(runClientEventCommand("OnRemoveReverseClient", command.c_str(), 8), c.result)
            << c.command;
        if (c.logged)
            EXPECT_TRUE(log.hasLine("LOG_ERR    ", c.logged)) << log.text();
        else
            EXPECT_EQ(log.text(), "") << c.command;
    }
}

TEST_F(ClientEvent, ShellThatCannotStart) {
    setShellForTesting("/nonexistent/sh");
    CapturedLog log;
    // "exit 1" would give 1 if any shell ran it, so 0 can only come from the failed start. Error 2
    // is ENOENT.
    EXPECT_EQ(runClientEventCommand("OnAddReverseClient", "exit 1", 8), 0);
    EXPECT_TRUE(log.hasLine("LOG_ERR    ",
                            "Error 2 starting OnAddReverseClient, No such file or directory"))
        << log.text();
}

} // namespace
