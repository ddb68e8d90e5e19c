#include "util/device.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace {

// Holds a listening socket on 0.0.0.0:port for its lifetime.
class Listener {
  public:
    explicit Listener(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 1) == 0;
    }
    ~Listener() { ::close(fd_); }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(DeviceCells, TheFirstValueStays) {
    // A fresh process: the cells are process-wide and other tests set them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            util::init_device_sn("first");
            util::init_device_sn("second");
            util::init_app_version("1.0.0");
            util::init_app_version("2.0.0");
            std::exit(util::device_sn() == "first" && util::get_app_version() == "1.0.0" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DeviceCells, ReadingBeforeTheStartUpSetThemStopsTheProgram) {
    // A fresh process: the cells are process-wide and other tests set them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(util::device_sn(), "Device SN should be initialized");
    EXPECT_DEATH(util::get_app_version(), "App version should be initialized");
}

TEST(FreePort, SkipsAPortThatIsTaken) {
    // Away from the model servers' ranges, which the desktop tests probe; other tests run servers at the
    // same time too: a port found free may be taken before this test binds it,
    // so take the first one that can really be held.
    std::optional<std::uint16_t> first;
    std::optional<Listener> taken;
    for (std::uint16_t from = 30800; from < 31800 && !(taken && taken->ok()); from = *first + 1) {
        first = util::find_free_port(from);
        ASSERT_TRUE(first);
        taken.emplace(*first);
    }
    ASSERT_TRUE(taken && taken->ok());

    auto next = util::find_free_port(*first);

    ASSERT_TRUE(next);
    EXPECT_GT(*next, *first);
}

TEST(FreePort, NeverTriesTheLastPort) {
    EXPECT_EQ(util::find_free_port(65535), std::nullopt);
    Listener taken(65534);
    if (taken.ok()) {
        EXPECT_EQ(util::find_free_port(65534), std::nullopt);
    }
}

TEST(FreePort, TheHighestPortCanBeFound) {
    if (Listener probe(65534); !probe.ok()) {
        GTEST_SKIP() << "port 65534 is in use on this machine";
    }
    EXPECT_EQ(util::find_free_port(65534), 65534);
}

TEST(RandomUuid, IsVersionFourInCanonicalForm) {
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto id = util::random_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
