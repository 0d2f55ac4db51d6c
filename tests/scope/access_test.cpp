// Who may reach the live view: Host and Origin rules, the cookie and query readers.
#include <gtest/gtest.h>

#include "access.h"

namespace quelbrin_scope {
namespace {

TEST(Access, HostHeaders) {
    AccessRules loopback{8190, false, ""};
    AccessRules exposed{8190, true, "t"};
    struct Case { const char* host; bool onLoopback; bool whenExposed; };
    for (const Case c : {
             Case{"127.0.0.1:8190", true, true},
             Case{"localhost:8190", true, true},
             Case{"LOCALHOST:8190", true, true},
             Case{"[::1]:8190", true, true},
             Case{"192.168.1.20:8190", false, true},
             Case{"[fe80::1]:8190", false, true},
             Case{"attacker.example:8190", false, false}, // DNS rebinding
             Case{"localhost.attacker.example:8190", false, false},
             Case{"127.0.0.1:8191", false, false},
             Case{"127.0.0.1", false, false},
             Case{"127.0.0.1:", false, false},
             Case{"", false, false},
             Case{"[::1]", false, false},
             Case{"300.1.1.1:8190", false, false},
             Case{"1.2.3:8190", false, false},
             Case{"127.0.0.1:99999999", false, false},
         }) {
        EXPECT_EQ(HostAllowed(c.host, loopback), c.onLoopback) << c.host;
        EXPECT_EQ(HostAllowed(c.host, exposed), c.whenExposed) << c.host;
    }
}

TEST(Access, OriginMustNameTheHostItCameTo) {
    // Clients other than browsers commonly send no Origin, so its absence is accepted.
    EXPECT_TRUE(OriginAllowed(std::nullopt, "127.0.0.1:8190"));
    EXPECT_TRUE(OriginAllowed("http://127.0.0.1:8190", "127.0.0.1:8190"));
    EXPECT_FALSE(OriginAllowed("http://evil.example", "127.0.0.1:8190"));
    // The port is part of an origin: the same address on 8191 is another site.
    EXPECT_FALSE(OriginAllowed("http://127.0.0.1:8191", "127.0.0.1:8190"));
    // Browsers send the literal text null for opaque origins, such as sandboxed frames; it must
    // not pass as a missing header.
    EXPECT_FALSE(OriginAllowed("null", "127.0.0.1:8190"));
}

TEST(Access, CookiesQueriesAndSecrets) {
    EXPECT_EQ(CookieValue("a=1; quelbrin_token=abc; b=2", "quelbrin_token"), "abc");
    // The name must match whole, not as the tail of a longer one.
    EXPECT_EQ(CookieValue("xquelbrin_token=abc", "quelbrin_token"), std::nullopt);
    EXPECT_EQ(CookieValue("", "quelbrin_token"), std::nullopt);
    EXPECT_EQ(QueryValue("/?token=abc&x=1", "token"), "abc");
    EXPECT_EQ(QueryValue("/?x=1&token=", "token"), "");
    // Without a question mark, token=abc is path text, so there is no value to return.
    EXPECT_EQ(QueryValue("/token=abc", "token"), std::nullopt);
    EXPECT_TRUE(SameSecret("abc", "abc"));
    EXPECT_FALSE(SameSecret("abd", "abc"));
    // A matching prefix is not enough; lengths must agree too.
    EXPECT_FALSE(SameSecret("ab", "abc"));
    EXPECT_FALSE(SameSecret("", ""));
    const std::string a = NewToken(), b = NewToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

} // namespace
} // namespace quelbrin_scope
