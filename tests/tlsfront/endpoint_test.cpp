/*
 * Checks how host:port texts become IPv4 socket addresses and how blanks are trimmed from a text.
 * A table of accepted and rejected endpoints drives the resolver.
 */
#include "front/endpoint.h"
#include "front/front_settings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

namespace {

struct EndpointCase {
    const char* text;
    const char* address; // nullptr: must not resolve
    int port;
};

const EndpointCase kEndpoints[] = {
    {"127.0.0.1:7575", "127.0.0.1", 7575},
    {":17601", "0.0.0.0", 17601},
    {"lo:1", "127.0.0.1", 1},
    {"10.1.2.3:65535", "10.1.2.3", 65535},
    {"127.0.0.1:0", nullptr, 0},
    {"127.0.0.1:65536", nullptr, 0},
    {"127.0.0.1:", nullptr, 0},
    {"127.0.0.1:+80", nullptr, 0},
    {"127.0.0.1:80x", nullptr, 0},
    {"127.0.0.1", nullptr, 0},
    {"localhost:80", nullptr, 0},
    {"nosuchif0:80", nullptr, 0},
    {"::1:80", nullptr, 0},
    {"300.1.1.1:80", nullptr, 0},
};

TEST(Endpoint, ResolvesLiteralsAndInterfacesOnly) {
    for (const EndpointCase& e : kEndpoints) {
        sockaddr_in address{};
        int result = endpointResolve(e.text, &address);
        if (!e.address) {
            EXPECT_EQ(result, -1) << e.text;
            continue;
        }
        ASSERT_EQ(result, 0) << e.text;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, e.address) << e.text;
        // sin_port is in network byte order and has to be converted before comparing.
        EXPECT_EQ(ntohs(address.sin_port), e.port) << e.text;
        EXPECT_EQ(address.sin_family, AF_INET) << e.text;
    }
}

TEST(Endpoint, TextsLongerThan127CharactersFail) {
    std::string longText(124, '1');
    longText += ":80";
    sockaddr_in address{};
    EXPECT_EQ(endpointResolve(longText.c_str(), &address), -1);
}

TEST(TrimBlanks, CutsBlanksAndLineEndsOnly) {
    // Line ends go only from the end of a text: a leading "\r\n" stays, as do blanks inside.
    const char* cases[][2] = {
        {" \t key = v \t\r\n", "key = v"},
        {"\r\nx", "\r\nx"},
        {"   ", ""},
        {"a\tb", "a\tb"},
    };
    for (auto& c : cases) {
        // The trimmer gets a writable copy, and the pointer it returns is what counts, not the
        // start of the buffer.
        std::string text = c[0];
        EXPECT_STREQ(trimBlanks(text.data()), c[1]) << c[0];
    }
}

} // namespace
