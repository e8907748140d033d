// clientAuthorization: the decision table, its events, and user name lowercasing.
#include "hook_fixture.h"
#include "utf8_lower.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

// The MD5 hex digest of `text`, by Python's hashlib.
std::string md5(const std::string& text) {
    // The cache spares a Python process for a text already digested: the table below asks for the
    // digest of "s3cret" in more than one row, and the rows are all built before the first hook
    // call.
    static std::map<std::string, std::string> cache;
    auto found = cache.find(text);
    if (found != cache.end()) return found->second;
    std::string out;
    // The text travels as one quoted shell word and is read back from sys.argv[1]; end="" keeps a
    // newline from becoming part of the digest.
    shell("/usr/bin/python3 -c 'import hashlib,sys; "
          "print(hashlib.md5(sys.argv[1].encode()).hexdigest(), "
          "end=\"\")' " +
              shellWord(text),
          &out);
    return cache[text] = out;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, and a plain char may be negative.
std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// One row is one panel and one call. The hook's exit status is 1 to admit, 0 to refuse and 2 to
// ask for a password; the rows with 2 are the ones that expect no event.
struct Case {
    const char* name;
    std::string portRules; // YAML lines under the port 1-1 (indented 4)
    std::string clientId;
    std::string address;
    std::string digest;
    // A path or a bare name. The first row expects port 1-1 to cover /sys/1-1.4, a device further
    // down the same branch, while 1-10 in the next test belongs to no port.
    std::string device;
    int status;
    std::string event; // the event's text in Python's repr, "" for none
};

class ClientAuthorization : public HookWorld {};

TEST_F(ClientAuthorization, DecisionTable) {
    // hub comes from the panel's order, port from its num, and alias from the eighth argument of
    // the call, not from the panel.
    const std::string allowEvent = "10.0.0.7 [alice] authorize to hub[H1],port[3],alias[nick]";
    auto denied = [](const std::string& id, const std::string& reason) {
        return "10.0.0.7 [" + id + "] failed to authorize to hub[H1],port[3],alias[nick] - " +
               reason;
    };
    // The list items that rows append are indented 4 like this key, which YAML accepts for a
    // sequence under a mapping key.
    const std::string creds = "    allowedCredentials:\n";
    // Some rows settle which rule wins. A name in parentheses is the one compared, in lower case.
    // Of two entries for jörg, the one with a password decides, so the answer is 2 although the
    // other would admit without one. The digest of an empty text counts as no password. An item
    // that is no mapping refuses even though a later entry fits, and a null password refuses
    // without asking. An address list whose single entry is malformed admits nobody, but a list of
    // false is no rule.
    const Case cases[] = {
        {"no rule keys", "", "alice", "10.0.0.7", "", "/sys/1-1.4", 1, allowEvent},
        {"no port and no rule", "", "alice", "10.0.0.7", "", "/sys/3-1", 0,
         "10.0.0.7 [alice] failed to authorize to hub[undefined],port[0],alias[nick] - wrong "
         "IP/subnet"},
        {"address listed", "    allowedIP: [{ip: 10.0.0.0/24}]\n", "alice", "10.0.0.7", "", "1-1",
         1, allowEvent},
        {"address not listed", "    allowedIP: [{ip: 10.0.1.0/24}]\n", "alice", "10.0.0.7", "",
         "1-1", 0, denied("alice", "wrong IP/subnet")},
        {"only a malformed entry", "    allowedIP: [{ip: 10.0.0.0/255.0.255.0}]\n", "alice",
         "10.0.0.7", "", "1-1", 0, denied("alice", "wrong IP/subnet")},
        {"list false", "    allowedIP: false\n", "alice", "10.0.0.7", "", "1-1", 1, allowEvent},
        {"user and password", creds + "    - {username: alice, password: s3cret}\n", "alice",
         "10.0.0.7", md5("s3cret"), "1-1", 1, allowEvent},
        {"upper-case digest", creds + "    - {username: alice, password: s3cret}\n", "alice",
         "10.0.0.7", upper(md5("s3cret")), "1-1", 1, allowEvent},
        {"wrong password", creds + "    - {username: alice, password: s3cret}\n", "alice",
         "10.0.0.7", md5("guess"), "1-1", 0, denied("alice", "wrong credentials")},
        {"password asked for", creds + "    - {username: alice, password: s3cret}\n", "alice",
         "10.0.0.7", "", "1-1", 2, ""},
        {"other user", creds + "    - {username: alice, password: s3cret}\n", "bob", "10.0.0.7",
         md5("s3cret"), "1-1", 0, denied("bob", "wrong credentials")},
        {"user in parentheses", creds + "    - {username: jörg, password: pw}\n", "Desk (JÖRG)",
         "10.0.0.7", md5("pw"), "1-1", 1,
         "10.0.0.7 [Desk (JÖRG)] authorize to hub[H1],port[3],alias[nick]"},
        {"password entry first",
         creds + "    - {username: jörg}\n    - {username: Jörg, password: pw}\n", "JÖRG",
         "10.0.0.7", "", "1-1", 2, ""},
        {"user only, no digest", creds + "    - {username: bob}\n", "bob", "10.0.0.7", "", "1-1", 1,
         "10.0.0.7 [bob] authorize to hub[H1],port[3],alias[nick]"},
        {"user only, empty digest", creds + "    - {username: bob}\n", "bob", "10.0.0.7", md5(""),
         "1-1", 1, "10.0.0.7 [bob] authorize to hub[H1],port[3],alias[nick]"},
        {"user only, other digest", creds + "    - {username: bob}\n", "bob", "10.0.0.7", md5("x"),
         "1-1", 0, denied("bob", "wrong credentials")},
        {"user only, other user", creds + "    - {username: bob}\n", "carol", "10.0.0.7", "", "1-1",
         0, denied("carol", "wrong credentials")},
        {"password only, no digest", creds + "    - {password: pin}\n", "anyone", "10.0.0.7", "",
         "1-1", 2, ""},
        {"password only, its digest", creds + "    - {password: pin}\n", "anyone", "10.0.0.7",
         md5("pin"), "1-1", 1, "10.0.0.7 [anyone] authorize to hub[H1],port[3],alias[nick]"},
        {"numeric password", creds + "    - {username: alice, password: 1234}\n", "alice",
         "10.0.0.7", md5("1234"), "1-1", 1, allowEvent},
        {"str item", creds + "    - alice\n    - {password: pin}\n", "alice", "10.0.0.7",
         md5("pin"), "1-1", 0, denied("alice", "wrong credentials")},
        {"null password", creds + "    - {username: alice, password: ~}\n", "alice", "10.0.0.7", "",
         "1-1", 0, denied("alice", "wrong credentials")},
        {"credentials not a list", "    allowedCredentials: alice\n", "alice", "10.0.0.7", "",
         "1-1", 0, denied("alice", "wrong credentials")},
        {"not an address", "    allowedIP: [{ip: 10.0.0.0/8}]\n", "alice", "somewhere", "", "1-1",
         0,
         "somewhere [alice] failed to authorize to hub[H1],port[3],alias[nick] - wrong IP/subnet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // portRules follows num directly, so its lines become keys of port 1-1. The rule for 9-9
        // stands in each panel and fits none of the devices used.
        writePanel("PCBConfiguration:\n- order: H1\n  ports:\n  - devPath: 1-1\n    num: 3\n" +
                   c.portRules + "rules:\n- {devPath: 9-9}\n");
        EXPECT_EQ(run("clientAuthorization",
                      {"1", "2", c.clientId, c.address, "5", c.digest, c.device, "nick", "9"}),
                  c.status);
        // this-> is required, since the new variable already hides the method inside its own
        // initializer. The call has to return just the events since the previous one, or the count
        // of 1 below would fail from the second row on.
        auto events = this->events();
        if (c.event.empty()) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        // An admission is recorded with 20 and a refusal with 30; rows with status 2 have left the
        // loop body by now.
        const int level = c.status == 1 ? 20 : 30;
        EXPECT_TRUE(events[0].ends_with("'" + c.event + "']")) << events[0];
        EXPECT_NE(events[0].find(" [" + std::to_string(level) + ", "), std::string::npos);
    }
}

TEST_F(ClientAuthorization, RulesElsewhereInThePanel) {
    writePanel("PCBConfiguration:\n- order: H1\n  ports:\n  - {devPath: 1-1, num: 3}\n"
               "access:\n  rooms:\n  - {devPath: 1-1, allowedIP: [{ip: 10.0.0.9}]}\n"
               "  other: {devPath: 1-10, allowedIP: [{ip: 10.0.0.7}]}\n");
    EXPECT_EQ(run("clientAuthorization", {"1", "2", "alice", "10.0.0.7", "5", "", "1-1", "n", "9"}),
              0);
    EXPECT_EQ(run("clientAuthorization", {"1", "2", "alice", "10.0.0.9", "5", "", "1-1", "n", "9"}),
              1);
    // A device on no port is matched against rules by its own name.
    EXPECT_EQ(run("clientAuthorization", {"1", "2", "al", "10.0.0.7", "5", "", "x/1-10", "n", "9"}),
              1);
    // Takes away the events of the three calls, which are not checked here, because the next test
    // counts its own from none.
    events();
}

// No panel is written, so the hook cannot look up a port: it refuses and still records an event,
// with undefined and 0 in place of hub and port.
TEST_F(ClientAuthorization, PanelMissingOrArgumentsShort) {
    EXPECT_EQ(
        run("clientAuthorization", {"1", "2", "alice", "10.0.0.7", "5", "", "1-1", "nick", "9"}),
        0);
    auto events = this->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].ends_with(
        "'10.0.0.7 [alice] failed to authorize to hub[undefined],port[0],alias[nick] - "
        "configuration error']"));
    // Eight arguments instead of nine are refused before any decision, and the log names both
    // counts.
    EXPECT_EQ(run("clientAuthorization", {"1", "2", "3", "4", "5", "6", "7", "8"}), 0);
    EXPECT_EQ(logLines().back(), "3 clientAuthorization: 8 arguments, expected 9");
    for (const std::string& line : logLines())
        EXPECT_EQ(line.find(md5("s3cret")), std::string::npos);
}

TEST(Utf8Lower, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Results can be shorter than their input, as U+0130 shows with two bytes becoming one. A
    // single bad byte puts the whole text in ASCII mode, so the valid \xc3\x96 after \xff stays
    // upper case. That literal is split after \xff because a hex escape would otherwise swallow
    // the C that follows.
    const Case cases[] = {
        {"JÖRG", "jörg"},
        {"ALICE", "alice"},
        {"\xc4\xb0", "i"},                        // U+0130 lowers to a shorter text
        {"ΣΑΣ", "σασ"},                           // simple mappings only
        {"ẞ", "ß"},                               // U+1E9E, added in 5.1
        {"\xea\x9e\xaa", "\xea\x9e\xaa"},         // U+A7AA came after 5.2: kept
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\x80"}, // above U+FFFF: kept
        {"ＡＢ", "ａｂ"},
        {"AB\xff"
         "C\xc3\x96",
         "ab\xff"
         "c\xc3\x96"},                      // not UTF-8: ASCII letters only
        {"\xe0\x80\x80Z", "\xe0\x80\x80z"}, // overlong
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8Lower(c.in, strlen(c.in)), c.out) << c.in;
}

} // namespace
