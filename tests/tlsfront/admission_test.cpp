/*
 * Checks the decision for the next client, with one named case for each of four outcomes. Every
 * case passes the limit flag and two connection counts to the same parameterised test.
 */
#include "front/waiting_handshakes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What the accept loop does for its next client, from what the counted connections do.
struct AdmissionCase {
    // Becomes part of the test's name, so it must be unique and free of blanks.
    const char* name;
    bool belowLimit;
    size_t waiting;
    int underWay;
    Admission expected;
};

class AdmissionAtTheLimit : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionAtTheLimit, FollowsTheCountedConnections) {
    const AdmissionCase& c = GetParam();
    EXPECT_EQ(admission(c.belowLimit, c.waiting, c.underWay), c.expected);
}

// At the limit, one waiting connection decides even against 255 under way; with none waiting, 256
// under way defer the client and 0 refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdmissionAtTheLimit,
    ::testing::Values(AdmissionCase{"BelowTheLimit", true, 0, 8, Admission::Room},
                      AdmissionCase{"OneWaitsForItsPeer", false, 1, 255,
                                    Admission::CloseOldestWaiting},
                      AdmissionCase{"EveryOneHasBytesForAPass", false, 0, 256, Admission::Defer},
                      AdmissionCase{"EveryOneIsServed", false, 0, 0, Admission::Refuse}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
