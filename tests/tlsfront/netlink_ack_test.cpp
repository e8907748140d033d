#include "route/netlink_request.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> header(uint32_t length, uint16_t type, uint32_t sequence) {
    std::vector<uint8_t> m(16);
    netlinkPut32(m.data(), length);
    netlinkPut16(m.data() + 4, type);
    netlinkPut32(m.data() + 8, sequence);
    return m;
}

// NLMSG_ERROR answering `sequence` with `error`, 36 bytes unless cut.
std::vector<uint8_t> errorMessage(uint32_t sequence, int32_t error, uint32_t size = 36) {
    std::vector<uint8_t> m = header(size, NLMSG_ERROR, sequence);
    m.resize(size > 16 ? size : 16);
    if (size >= 20) netlinkPut32(m.data() + 16, uint32_t(error));
    return m;
}

std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Datagrams fed through a socket pair into the acknowledgement reader.
class NetlinkAck : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0); }
    void TearDown() override {
        close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    void feed(const std::vector<uint8_t>& datagram) {
        ASSERT_EQ(send(fds[1], datagram.data(), datagram.size(), 0), ssize_t(datagram.size()));
    }
    int fds[2] = {-1, -1};
};

TEST_F(NetlinkAck, AcknowledgementAndErrorOfTheRequest) {
    feed(errorMessage(4, 0));
    EXPECT_EQ(netlinkReadAck(fds[0], 4), 0);
    feed(errorMessage(5, -EEXIST));
    EXPECT_EQ(netlinkReadAck(fds[0], 5), -EEXIST);
}

TEST_F(NetlinkAck, SkipsWhatDoesNotAnswerTheRequest) {
    feed({1, 2, 3});                                              // shorter than a header
    feed(join(header(8, NLMSG_ERROR, 3), errorMessage(3, -1)));   // first length below 16
    feed(join(header(200, NLMSG_ERROR, 3), errorMessage(3, -1))); // first length past the end
    feed(errorMessage(2, -1));                                    // another request's answer
    feed(header(16, NLMSG_DONE, 3));                              // not an error message
    // Two messages in one datagram, the answer second; the first is not a multiple of 4.
    std::vector<uint8_t> odd = header(18, NLMSG_NOOP, 3);
    odd.resize(20);
    feed(join(odd, errorMessage(3, -ESRCH)));
    EXPECT_EQ(netlinkReadAck(fds[0], 3), -ESRCH);
}

TEST_F(NetlinkAck, ShortAnswerIsAnIoError) {
    feed(errorMessage(9, 0, 20));
    EXPECT_EQ(netlinkReadAck(fds[0], 9), -EIO);
}

TEST_F(NetlinkAck, ReceiveFailureGivesItsErrno) {
    close(fds[0]);
    fds[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(netlinkReadAck(fds[0], 1), -ENOTSOCK);
}

TEST(NetlinkSequenceTest, StartsAtOneAndGrowsPerRequest) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    NetlinkSequence sequence;
    NetlinkMessage message;
    netlinkBuildRule(&message, true);
    // The socket pair refuses a netlink address: the request fails but is numbered.
    EXPECT_LT(netlinkRequest(fds[0], &message, &sequence), 0);
    EXPECT_EQ(netlinkGet32(message.bytes + 8), 1u);
    EXPECT_LT(netlinkRequest(fds[0], &message, &sequence), 0);
    EXPECT_EQ(netlinkGet32(message.bytes + 8), 2u);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
