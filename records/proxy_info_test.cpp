/*
 * Checks the proxy record's defaults, its parsing and its silence about passwords. parse_proxy()
 * wraps a body and runs the parser on a record owned by the test, which then inspects the fields.
 * The last test instead captures standard error around the call and searches what was written.
 */
#include "records/proxy_info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/error_codes.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

// Adds the opening tag only, so a test can leave out </proxy_info> to imitate truncated input.
int parse_proxy(const std::string& body, PROXY_INFO& proxy) {
    testing::XML_TEXT text("<proxy_info>\n" + body);
    EXPECT_TRUE(text.enter("proxy_info"));
    return proxy.parse(text.xp);
}

// Looks at a record straight from the constructor, before parsing replaces the 80s with zeros.
TEST(ProxyInfo, ResetGivesPort80AndNothingPresent) {
    PROXY_INFO proxy;
    EXPECT_FALSE(proxy.present);
    EXPECT_EQ(proxy.http_server_port, 80);
    EXPECT_EQ(proxy.socks_server_port, 80);
    EXPECT_EQ(proxy.autodetect_port, 80);
    EXPECT_EQ(proxy.autodetect_protocol, 0);
    EXPECT_STREQ(proxy.http_server_name, "");
}

// The use flags and the server names vary independently: both flags on without a name gives
// present false, while a name without flags gives true. An empty name element counts as no name.
TEST(ProxyInfo, PresenceComesFromTheServerNamesOnly) {
    struct Case {
        const char* body;
        bool present, use_http, use_socks;
        int http_port;
    } cases[] = {
        {"", false, false, false, 0},
        {"<socks_server_name>socks.example</socks_server_name>", true, false, false, 0},
        {"<http_server_name>web</http_server_name><http_server_port>3128</http_server_port>", true,
         false, false, 3128},
        {"<use_http_proxy/><use_socks_proxy>1</use_socks_proxy>", false, true, true, 0},
        {"<use_http_proxy>0</use_http_proxy><http_server_name></http_server_name>", false, false,
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        PROXY_INFO proxy;
        ASSERT_EQ(parse_proxy(std::string(c.body) + "</proxy_info>", proxy), 0);
        EXPECT_EQ(proxy.present, c.present);
        EXPECT_EQ(proxy.use_http_proxy, c.use_http);
        EXPECT_EQ(proxy.use_socks_proxy, c.use_socks);
        EXPECT_EQ(proxy.http_server_port, c.http_port);
        // No case supplies a SOCKS port, so 0 here shows that parsing starts from clear() and not
        // from the default of 80.
        EXPECT_EQ(proxy.socks_server_port, 0);
        EXPECT_EQ(proxy.autodetect_port, 0);
    }
}

// Gives each field a distinct value, so a reader storing into the wrong member would show up.
TEST(ProxyInfo, EveryElementField) {
    PROXY_INFO proxy;
    ASSERT_EQ(parse_proxy("<use_http_auth/><socks_server_name>s</socks_server_name>"
                          "<socks_server_port>1080</socks_server_port>"
                          "<socks5_user_name>su</socks5_user_name>"
                          "<socks5_user_passwd>sp</socks5_user_passwd>"
                          "<http_user_name>hu</http_user_name>"
                          "<http_user_passwd>hp &amp; more</http_user_passwd>"
                          "<no_proxy>localhost,.lan</no_proxy>"
                          "<autodetect_server_name>x</autodetect_server_name></proxy_info>",
                          proxy),
              0);
    EXPECT_TRUE(proxy.use_http_auth);
    EXPECT_STREQ(proxy.socks_server_name, "s");
    EXPECT_EQ(proxy.socks_server_port, 1080);
    EXPECT_STREQ(proxy.socks5_user_name, "su");
    EXPECT_STREQ(proxy.socks5_user_passwd, "sp");
    EXPECT_STREQ(proxy.http_user_name, "hu");
    // The entity &amp; in the input is stored as a plain "&".
    EXPECT_STREQ(proxy.http_user_passwd, "hp & more");
    EXPECT_STREQ(proxy.no_proxy, "localhost,.lan");
    // The input did contain "x" for this name; it stays empty because parse() has no reader for
    // that element and passes over it.
    EXPECT_STREQ(proxy.autodetect_server_name, "");
}

// Both passwords begin with "Secret", so one search covers either of them, even if only part of
// the text were echoed.
TEST(ProxyInfo, PasswordsNeverReachStandardError) {
    // Well-formed, broken and truncated elements: none may echo a password anywhere.
    const char* cases[] = {
        "<http_user_passwd>Secret-H1</http_user_passwd>"
        "<socks5_user_passwd>Secret-S1</socks5_user_passwd></proxy_info>",
        "<http_user_passwd/>Secret-H1</http_user_passwd>"
        "<socks5_user_passwd>Secret-S1</wrong></proxy_info>",
        "<http_user_passwd>Secret-H1<socks5_user_passwd>Secret-S1</proxy_info>",
        "<http_user_passwd>Secret-H1",
        "<socks5_user_passwd>Secret-S1</socks5_user_passwd><bogus>Secret-H1</bogus>",
    };
    for (const char* body : cases) {
        SCOPED_TRACE(body);
        PROXY_INFO proxy;
        ::testing::internal::CaptureStderr();
        // The return code is ignored on purpose: some bodies are malformed or cut short, and only
        // the captured output matters here.
        parse_proxy(body, proxy);
        std::string err = ::testing::internal::GetCapturedStderr();
        // On failure the captured text is printed, which shows the message that carried the
        // password.
        EXPECT_EQ(err.find("Secret"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace vmsteward
