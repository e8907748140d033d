/*
 * Tests the ClientIdMap property from its text to the lookup. The map is a global list built from
 * the property when createClientIdMap runs, so each test sets the property first, and destroys the
 * map and removes the property at the end.
 */
#include "captured_log.h"

#include "core/client_id_map.h"
#include "core/config_store.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the names under the list's lock, so callers can compare them without holding it.
Pairs entries() {
    Pairs out;
    MutexLock lock(clientIdMap->mutex);
    listForEachLocked(clientIdMap,
                      [&](const auto* entry) { out.emplace_back(entry->name, entry->mappedName); });
    return out;
}

// Empty pieces are skipped, so ",,a,,b," is the pair a, b. A name left without a partner is logged
// as invalid, but the pairs before it stay. Spaces are kept.
TEST(ClientIdMap, ParsesPairsBetweenCommas) {
    struct Case {
        const char* value; // null: key missing
        Pairs pairs;
        bool invalid;
    } cases[] = {
        {nullptr, {}, false},
        {"", {}, false},
        {"alice,Alice Room", {{"alice", "Alice Room"}}, false},
        {",,a,,b,", {{"a", "b"}}, false},
        {"a,b,c", {{"a", "b"}}, true},
        {"a,b,c,d,e", {{"a", "b"}, {"c", "d"}}, true},
        {" a , b ", {{" a ", " b "}}, false},
        {"${HOME},x", {{"${HOME}", "x"}}, false}, // read raw
    };
    for (const Case& c : cases) {
        CapturedLog log;
        if (c.value)
            setProperty("ClientIdMap", c.value);
        else
            removeProperty("ClientIdMap");
        createClientIdMap();
        EXPECT_EQ(entries(), c.pairs) << (c.value ? c.value : "(missing)");
        EXPECT_EQ(log.hasLine("LOG_ERR    ", "Invalid format for ClientIdMap"), c.invalid);
        destroyClientIdMap();
    }
    removeProperty("ClientIdMap");
}

// "Alice" and "ALICE" count as the same name and the first entry wins. The 80-character name is
// found by its first 63 characters, the length it was cut to.
TEST(ClientIdMap, LooksUpWithoutRegardToCaseAndCutsLongNames) {
    std::string longName(80, 'n');
    setProperty("ClientIdMap", "Alice,first," + longName + ",long,ALICE,second");
    createClientIdMap();
    char mapped[64];
    EXPECT_EQ(lookupClientIdMap("aLiCe", mapped, sizeof mapped), 1);
    EXPECT_STREQ(mapped, "first");
    EXPECT_EQ(lookupClientIdMap(std::string(63, 'n').c_str(), mapped, sizeof mapped), 1);
    EXPECT_STREQ(mapped, "long");
    EXPECT_EQ(lookupClientIdMap("bob", mapped, sizeof mapped), 0);
    destroyClientIdMap();
    removeProperty("ClientIdMap");
}

} // namespace
