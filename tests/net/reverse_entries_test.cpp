/*
 * Checks the editing of comma-separated host:port lists, the splitting of one entry, and the
 * binding of listening sockets. The list tests are pure string work, with commaListAdd and
 * commaListRemove changing the string in place. The bind tests open real sockets: they ask for
 * port 0 so that the system picks a free one, then read the chosen port back with getsockname.
 */
#include "net/requests/reverse_client_requests.h"
#include "net/transport/reverse_entries.h"
#include "net/transport/tls_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

struct EditCase {
    const char* before;
    const char* entry;
    const char* after;
};

// An entry already listed is not added twice. In the later rows the new entry is only part of a
// longer one, the end of xa.b:7573 or the start of a.b:75731, so a plain substring search would
// skip the add.
TEST(CommaListAdd, ComparesWholeEntries) {
    const EditCase cases[] = {
        {"", "lab-pc:7573", "lab-pc:7573"},
        {"lab-pc:7573", "pc2:7573", "lab-pc:7573,pc2:7573"},
        {"lab-pc:7573,pc2:7573", "lab-pc:7573", "lab-pc:7573,pc2:7573"},
        {"xa.b:7573", "a.b:7573", "xa.b:7573,a.b:7573"},
        {"a.b:75731", "a.b:7573", "a.b:75731,a.b:7573"},
        {"a.b:7573x", "a.b:7573", "a.b:7573x,a.b:7573"},
    };
    for (const EditCase& c : cases) {
        std::string value = c.before, entry = c.entry;
        commaListAdd(value, &entry);
        EXPECT_EQ(value, c.after) << c.before << " + " << c.entry;
    }
}

// Both copies of a:1 go, along with their commas. In lab:75731,lab:7573 the first match is only a
// prefix, so the search has to go on behind it.
TEST(CommaListRemove, ComparesWholeEntries) {
    const EditCase cases[] = {
        {"a:1,b:1,c:1", "b:1", "a:1,c:1"},
        {"a:1", "a:1", ""},
        {"a:1,b:1", "a:1", "b:1"},
        {"a:1,b:1", "b:1", "a:1"},
        {"a:1,b:1,a:1", "a:1", "b:1"},
        {"xa.b:7573", "a.b:7573", "xa.b:7573"},
        {"lab:75731", "lab:7573", "lab:75731"},
        {"lab:75731,lab:7573", "lab:7573", "lab:75731"},
        {"a:1", "zz:1", "a:1"},
        {"", "a:1", ""},
    };
    for (const EditCase& c : cases) {
        std::string value = c.before, entry = c.entry;
        commaListRemove(value, &entry);
        EXPECT_EQ(value, c.after) << c.before << " - " << c.entry;
    }
}

// A trailing colon gives an empty port, which is not the same as no port. In fe80::1 the earlier
// colon stays with the host.
TEST(SplitReverseEntry, SplitsAtTheLastColon) {
    struct {
        const char* entry;
        const char* host;
        const char* port; // null: no port
    } cases[] = {
        {"lab-pc", "lab-pc", nullptr},
        {"lab-pc:9000", "lab-pc", "9000"},
        {"fe80::1", "fe80:", "1"},
        {"host:", "host", ""},
        {"", "", nullptr},
    };
    for (const auto& c : cases) {
        ReverseEntry parts = splitReverseEntry(c.entry);
        EXPECT_EQ(parts.host, c.host) << c.entry;
        EXPECT_EQ(parts.port.has_value(), c.port != nullptr) << c.entry;
        if (c.port && parts.port) {
            EXPECT_EQ(*parts.port, c.port) << c.entry;
        }
    }
}

// The listener's own bind: an IPv6 wildcard socket that also takes IPv4 clients.
TEST(TlsNetBind, Ipv6SocketTakesIpv4Clients) {
    mbedtls_net_context context;
    mbedtls_net_init(&context);
    ASSERT_EQ(tlsNetBind(&context, "::", "0", MBEDTLS_NET_PROTO_TCP), 0);
    int v6only = -1;
    socklen_t length = sizeof v6only;
    ASSERT_EQ(getsockopt(context.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
    EXPECT_EQ(v6only, 0);
    sockaddr_in6 bound{};
    // getsockopt stored its own result size in length, so it is set again for the larger address.
    length = sizeof bound;
    ASSERT_EQ(getsockname(context.fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);

    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_port = bound.sin6_port;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing calls accept: the kernel completes the handshake for a listening socket, so connect
    // succeeds without it.
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    close(client);
    mbedtls_net_free(&context);
}

TEST(TlsNetBind, ReportsTheLibraryCodes) {
    mbedtls_net_context first, second;
    mbedtls_net_init(&first);
    mbedtls_net_init(&second);
    ASSERT_EQ(tlsNetBind(&first, "127.0.0.1", "0", MBEDTLS_NET_PROTO_TCP), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(first.fd, reinterpret_cast<sockaddr*>(&bound), &length);
    std::string port = std::to_string(ntohs(bound.sin_port));
    // The first socket still holds the port, so this bind fails. It leaves fd at -1, and second
    // can be used again below without being freed.
    EXPECT_EQ(tlsNetBind(&second, "127.0.0.1", port.c_str(), MBEDTLS_NET_PROTO_TCP),
              MBEDTLS_ERR_NET_BIND_FAILED);
    EXPECT_EQ(second.fd, -1);
    EXPECT_EQ(tlsNetBind(&second, "no such host.invalid", "1", MBEDTLS_NET_PROTO_TCP),
              MBEDTLS_ERR_NET_UNKNOWN_HOST);
    mbedtls_net_free(&first);
}

} // namespace
