/*
 * Runs both publishing functions against a fake client that records what it is handed, and
 * compares those records with the expected addresses. The file checks use relative names, and
 * captured stderr shows whether a warning was logged. Each test gets a new fixture, so ports and
 * records don't carry over.
 */
#include "driver/published_addresses.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/fake_client.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::path_exists;
using testing::read_file;
using testing::without_log_prefixes;

class PublishedAddressesTest : public ::testing::Test {
  protected:
    // Declared first, so it is set up before the other members and destroyed after them.
    testing::TEMPORARY_SLOT slot;
    VM_CONTROLLER vm;
    testing::FAKE_CLIENT client;
    testing::STDERR_CAPTURE log;
};

TEST_F(PublishedAddressesTest, WebGraphicsNamesTheFirstMatchingRule) {
    struct CASE {
        std::vector<PORT_FORWARD> rules;
        int guest_port;
        std::vector<std::string> urls;
    } cases[] = {
        {{{8080, 80, false}, {8081, 81, false}}, 81, {"http://127.0.0.1:8081"}},
        {{{8080, 80, false}, {9090, 80, true}}, 80, {"http://127.0.0.1:8080"}},
        {{{8080, 80, false}}, 443, {}},
        {{}, 80, {}},
        {{{8080, 80, false}}, 0, {}},  // no web graphics
    };
    for (const CASE& c : cases) {
        // One client serves all the rows; without this, URLs of earlier rows would be compared
        // too.
        client.web_graphics_urls.clear();
        vm.port_forwards = c.rules;
        vm.pf_guest_port = c.guest_port;
        publish_web_graphics(vm, client);
        EXPECT_EQ(client.web_graphics_urls, c.urls) << c.guest_port;
    }
}

TEST_F(PublishedAddressesTest, RemoteDesktopWritesItsFileAndPublishes) {
    vm.remote_desktop_port = 5000;
    publish_remote_desktop(vm, client);
    EXPECT_EQ(read_file("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>5000</host_port>\n</remote_desktop>\n");
    EXPECT_EQ(client.remote_desktop_addresses, std::vector<std::string>{"127.0.0.1:5000"});
    EXPECT_EQ(log.text(), "");
}

TEST_F(PublishedAddressesTest, NoRemoteDesktopNoFileNoAddress) {
    // The port isn't set here, so this relies on a new controller starting with port 0.
    publish_remote_desktop(vm, client);
    EXPECT_FALSE(path_exists("vbox_remote_desktop.xml"));
    EXPECT_TRUE(client.remote_desktop_addresses.empty());
}

TEST_F(PublishedAddressesTest, UnwritableFileStillPublishesTheAddress) {
    // A directory holding the file's name makes the replacement fail, even for root, whom
    // permission bits wouldn't stop.
    ASSERT_EQ(mkdir("vbox_remote_desktop.xml", 0755), 0);
    vm.remote_desktop_port = 3389;
    publish_remote_desktop(vm, client);
    EXPECT_EQ(client.remote_desktop_addresses, std::vector<std::string>{"127.0.0.1:3389"});
    std::string logged = without_log_prefixes(log.text());
    // Matching at position 0 requires the warning to come first; the error text after it is left
    // open.
    EXPECT_EQ(logged.rfind(" WARNING: can't write vbox_remote_desktop.xml: ", 0), 0u) << logged;
}

}  // namespace
}  // namespace vmsteward
