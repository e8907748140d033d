// Panel lookups: the port a device hangs off, rule collection, IP lists and admin lists.
#include "hook_fixture.h"
#include "panel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Holds one loaded panel whose nodes stay usable until panelFree. A test may free the panel itself
// before loading another, so the call in TearDown also has to accept a panel that is already
// freed.
class Panel : public HookWorld {
  protected:
    PanelConfig panel;
    void load(const std::string& yaml) {
        writePanel(yaml);
        panelLoad(&panel);
        ASSERT_TRUE(panel.loaded) << panel.doc.error;
    }
    void TearDown() override {
        panelFree(&panel);
        HookWorld::TearDown();
    }
};

// Two ports share the path 1-1.2, so the order in the file has to decide. The unquoted 17 is a
// number and not a string, and the empty path would be a prefix of every device; neither may
// match.
constexpr char kBoards[] = R"(PCBConfiguration:
- order: A
  ports:
  - {devPath: 1-1, num: 1}
  - {devPath: 1-1.2, num: 2}
  - {devPath: 1-1.2, num: 3}
- order: B
  ports:
  - {devPath: 2-1, num: 4}
  - {devPath: 17, num: 5}
  - {devPath: '', num: 6}
- ports: []
)";

// A port matches a device that equals its path or continues it with "." or ":". For "1-1.2.3" both
// 1-1 and 1-1.2 match, the longer wins, and of the two ports with that path the first gives 2. For
// "1-1.20" the path 1-1.2 is followed by a digit and drops out, which leaves 1-1 and port 1.
// "1-10" matches nothing for the same reason.
TEST_F(Panel, FindsTheLongestMatchingPort) {
    load(kBoards);
    struct Case {
        const char* device;
        const char* port; // its num, or "-" for none
    };
    const Case cases[] = {
        {"1-1.2.3", "2"}, {"1-1.3", "1"},   {"1-10", "-"},   {"1-1.2:1.0", "2"},
        {"1-1", "1"},     {"2-1.5.1", "4"}, {"17", "-"},     {"", "-"},
        {"1-1:1.0", "1"}, {"2-10", "-"},    {"1-1.20", "1"},
    };
    for (const Case& c : cases) {
        PortMatch m = panelFindPort(panel.doc.root, true, c.device);
        char label[64];
        EXPECT_STREQ(panelPortLabel(m.port, "-", label), c.port) << c.device;
        // Board and port are found together or not at all, so a caller may test either one.
        EXPECT_EQ(m.board == nullptr, m.port == nullptr);
    }
    // With the loaded flag false the lookup finds nothing, even though the tree is there.
    EXPECT_EQ(panelFindPort(panel.doc.root, false, "1-1").port, nullptr);
}

// Labels follow Python's way of writing values: the float 2.50 becomes "2.5" and the boolean yes
// becomes "True". A board without an order reads "undefined" and the fallback passed in is
// ignored; that one is used only when there is no board. A port without a num does take its
// fallback.
TEST_F(Panel, Labels) {
    load("PCBConfiguration:\n- ports: [{devPath: 1-1}]\n- order: 2.50\n  ports: [{devPath: 1-2, "
         "num: "
         "yes}]\n");
    char hub[64], port[64];
    PortMatch m = panelFindPort(panel.doc.root, true, "1-1");
    EXPECT_STREQ(panelHubLabel(m.board, "x", hub), "undefined");
    EXPECT_STREQ(panelPortLabel(m.port, "0", port), "0");
    m = panelFindPort(panel.doc.root, true, "1-2");
    EXPECT_STREQ(panelHubLabel(m.board, "x", hub), "2.5");
    EXPECT_STREQ(panelPortLabel(m.port, "0", port), "True");
    EXPECT_STREQ(panelHubLabel(nullptr, "fallback", hub), "fallback");
}

TEST_F(Panel, RulesAreCollectedOnceThroughAliases) {
    load(R"(PCBConfiguration:
- ports:
  - &p {devPath: 1-1, allowedIP: [{ip: 10.0.0.1}]}
rules: &r
  - *p
  - {devPath: 1-1, allowedIP: [{ip: 10.0.0.2}]}
  - {devPath: '1-1.2'}
  - {devPath: 1-1, nested: {devPath: 1-1}}
  - loop: *r
again: *r
)");
    // The path to look for is given as a node, built by hand here, with its text and length set
    // separately.
    YNode devPath{};
    devPath.type = YTYPE_STR;
    devPath.text = const_cast<char*>("1-1");
    devPath.textLength = 3;
    std::unordered_set<const YNode*> visited;
    std::vector<const YNode*> rules;
    // An alias is the same node as its anchor, so the set of visited nodes keeps the aliased port
    // from counting twice and ends the walk where "loop" leads back into the list. Three rules
    // remain: the anchored port, the second entry, and one for the entry that nests another
    // mapping with the same path. 1-1.2 is no exact match and is left out.
    panelCollectRules(panel.doc.root, &devPath, visited, rules);
    EXPECT_EQ(rules.size(), 3u);
}

// Each failure names the path once, then the reason.
TEST_F(Panel, UnusablePanelsAreNotLoaded) {
    const std::string file = path("/etc/qorusb/qorusb.yml");
    struct Case {
        const char* yaml; // null: no file
        const char* reason;
    } cases[] = {
        {nullptr, "No such file or directory"},
        {"- a\n- b\n", "not a mapping"},
        {"a: [1\n", "yaml: did not find expected ',' or ']' at line 2"},
    };
    // The log is cleared only in SetUp, so it grows over the cases. Comparing the whole list at
    // the end also catches a line too many.
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        if (c.yaml)
            writePanel(c.yaml);
        else
            unlink(file.c_str());
        panelLoad(&panel);
        EXPECT_FALSE(panel.loaded);
        expected.push_back("3 cannot load " + file + ": " + c.reason);
    }
    EXPECT_EQ(logLines(), expected);
}

// Each entry against each client, with the expectations of Python's ipaddress module.
TEST_F(Panel, IpListsAgreeWithPythonsIpaddress) {
    const std::vector<std::string> entries = {
        "10.0.0.0/8",
        "10.0.0.0/255.0.0.0",
        "10.0.0.0/0.255.255.255",
        "10.0.0.0/255.0.255.0",
        "192.168.1.0/24",
        "192.168.1.7",
        "192.168.1.0/0.0.0.255",
        "0.0.0.0/0",
        "10.1.2.3/33",
        "10.1.2.3/31",
        "10.1.2.3/255.255.255.254",
        "fe80::/10",
        "2001:db8::1",
        "2001:db8::/32",
        "::ffff:192.168.1.0/120",
        "::/0",
        "2001:db8::/129",
        "2001:db8::/255.0.0.0",
        "not an ip",
        "10.0.0.256",
        "10.0.0.0/",
        "10.0.0.0/8/8",
        "192.168.1.0/255.255.255.128",
        "1.2.3.4/0.0.0.0",
        "172.16.0.0/12",
        "172.16.0.0/255.240.0.0",
        "172.16.0.0/0.15.255.255",
        "10.0.0.0/007",
    };
    const std::vector<std::string> clients = {
        "10.1.2.3",           "10.1.2.2",    "192.168.1.5", "192.168.1.200",
        "::ffff:192.168.1.5", "2001:db8::1", "fe80::1",     "172.31.255.255",
        "172.32.0.1",         "11.0.0.1",    "::1",         "0.0.0.0",
    };
    std::string script = "import ipaddress, sys\n"
                         "entries, clients = sys.argv[1].split('|'), sys.argv[2].split('|')\n"
                         "for e in entries:\n"
                         "    try: net = ipaddress.ip_network(e, strict=False)\n"
                         "    except ValueError: print('M'); continue\n"
                         "    row = ''\n"
                         "    for c in clients:\n"
                         "        a = ipaddress.ip_address(c)\n"
                         "        if a.version == 6 and a.ipv4_mapped: a = a.ipv4_mapped\n"
                         "        row += '1' if a.version == net.version and a in net else '0'\n"
                         "    print(row)\n";
    // The lists travel as one argument each, joined by "|", which occurs in no entry or client.
    std::string joinedEntries, joinedClients;
    for (const std::string& e : entries)
        joinedEntries += (joinedEntries.empty() ? "" : "|") + e;
    for (const std::string& c : clients)
        joinedClients += (joinedClients.empty() ? "" : "|") + c;
    std::string out;
    ASSERT_EQ(shell("/usr/bin/python3 -c " + shellWord(script) + " " + shellWord(joinedEntries) +
                        " " + shellWord(joinedClients),
                    &out),
              0);
    // Rows come back in the order of the entries, so the loop reads one row per entry, and
    // character k of a row belongs to client k.
    std::istringstream rows(out);
    for (const std::string& e : entries) {
        std::string expected;
        std::getline(rows, expected);
        load("l: [{ip: '" + e + "'}]\n");
        for (size_t k = 0; k < clients.size(); k++) {
            ClientAddress client;
            ASSERT_TRUE(parseClientIp(clients[k].c_str(), &client));
            IpListResult result;
            // Every call to ipListMatch may log, so only the lines added since this point are
            // judged.
            size_t before = logLines().size();
            ipListMatch(&result, ydocMapGet(panel.doc.root, "l"), client, true);
            EXPECT_TRUE(result.present);
            if (expected == "M") {
                EXPECT_EQ(result.count, 0u) << e;
                ASSERT_EQ(logLines().size(), before + 1);
                EXPECT_EQ(logLines().back(), "4 ignoring malformed ip entry #1");
                // A malformed entry is refused before any client matters, so one client is enough.
                break;
            }
            EXPECT_EQ(result.count, 1u) << e;
            EXPECT_EQ(result.matched, expected[k] == '1') << e << " / " << clients[k];
        }
        // The next load fills the same panel, so this document is released first.
        panelFree(&panel);
    }
}

// Bad entries are skipped one by one and the rest of the list still counts. The second entry is no
// mapping, the third has a list as its ip and the fourth a null, so each is logged with its
// position counted from 1. The first and the fifth remain, which makes the count 2; the extra key
// x does no harm.
TEST_F(Panel, ListShapesAndAdminLists) {
    load(R"(TessaralinkConfiguration:
  WhitelistAdminIP: [{ip: 10.0.0.0/8}, 5, {ip: [1]}, {ip: ~}, {ip: 10.0.0.1, x: 1}]
  RenameAdminIP: 192.168.0.1
  Empty: []
  False: false
)");
    const YNode* settings = ydocMapGet(panel.doc.root, "TessaralinkConfiguration");
    ClientAddress client;
    ASSERT_TRUE(parseClientIp("10.0.0.1", &client));
    IpListResult result;
    ipListMatch(&result, ydocMapGet(settings, "WhitelistAdminIP"), client, true);
    EXPECT_TRUE(result.present);
    EXPECT_EQ(result.count, 2u);
    EXPECT_TRUE(result.matched);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"4 ignoring malformed ip entry #2",
                                                    "4 ignoring malformed ip entry #3",
                                                    "4 ignoring malformed ip entry #4"}));
    // A value of the wrong shape counts as a list that is present but matches nobody, so it is not
    // mistaken for a missing one.
    IpListResult scalar;
    ipListMatch(&scalar, ydocMapGet(settings, "RenameAdminIP"), client, true);
    EXPECT_TRUE(scalar.present);
    EXPECT_FALSE(scalar.matched);
    EXPECT_EQ(logLines().back(), "4 IP list is not a list, treating it as matching nobody");
    // An empty list, a false value and a missing key all count as no list.
    for (const char* key : {"Empty", "False", "Missing"}) {
        IpListResult none;
        ipListMatch(&none, ydocMapGet(settings, key), client, true);
        EXPECT_FALSE(none.present) << key;
    }
    // An IPv4-mapped address is treated as its IPv4 form. An address that cannot be parsed, a
    // panel that is not loaded and a list that is missing or a plain scalar all give false, the
    // last even when its text equals the client's address.
    EXPECT_TRUE(panelIsAdmin(panel.doc.root, true, "WhitelistAdminIP", "10.9.9.9"));
    EXPECT_TRUE(panelIsAdmin(panel.doc.root, true, "WhitelistAdminIP", "::ffff:10.9.9.9"));
    EXPECT_FALSE(panelIsAdmin(panel.doc.root, true, "WhitelistAdminIP", "11.0.0.1"));
    EXPECT_FALSE(panelIsAdmin(panel.doc.root, true, "WhitelistAdminIP", "host.example"));
    EXPECT_FALSE(panelIsAdmin(panel.doc.root, false, "WhitelistAdminIP", "10.9.9.9"));
    EXPECT_FALSE(panelIsAdmin(panel.doc.root, true, "RenameAdminIP", "192.168.0.1"));
    EXPECT_FALSE(panelIsAdmin(panel.doc.root, true, "NoSuchList", "10.0.0.1"));
}

} // namespace
