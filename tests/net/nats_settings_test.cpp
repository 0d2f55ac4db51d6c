// Broker settings: what the environment fills in, what is refused before any connection, and
// that no secret survives into a text shown to anyone.
#include <cstdlib>

#include <gtest/gtest.h>

#include "nats_settings.h"

namespace quelbrin_net {
namespace {

TEST(NatsSettings, MasksEveryPasswordAndToken) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"nats://rig:pa55@broker:4222", "nats://rig:***@broker:4222"},
        {"tls://s3cr3t-token@broker:4222", "tls://***@broker:4222"},
        {"rig:p@ss@broker:4222", "rig:***@broker:4222"}, // no scheme; '@' inside the password
        {"nats://a:x@n1:4222,nats://n2:4222,nats://b:y@n3:4222",
         "nats://a:***@n1:4222,nats://n2:4222,nats://b:***@n3:4222"},
        {"nats://broker:4222/path@x", "nats://broker:4222/path@x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskedUrl(c.url), c.shown) << c.url;
    }
}

TEST(NatsSettings, ScrubsSecretsFromLibraryTexts) {
    NatsSettings s;
    s.url = "nats://rig:urlpass@broker:4222,nats://tok3n@other:4222";
    s.user = "rig";
    s.password = "optpass";
    s.token = "";
    std::string text = Scrub("auth failed for rig:urlpass, optpass and tok3n; optpass again", s);
    EXPECT_EQ(text, "auth failed for rig:***, *** and ***; *** again");
    s.token = "t0k";
    s.user.clear();
    EXPECT_EQ(Scrub("t0k, t0kt0k", s), "***, ******"); // every occurrence
}

TEST(NatsSettings, RefusesIncompleteOrMixedCredentials) {
    struct Case {
        const char* name;
        NatsSettings settings;
        const char* problem; // "" for none
    } cases[] = {
        {"no URL", {}, "--nats URL"},
        {"plain URL", {"nats://h:1", "", "", "", "", ""}, ""},
        {"cluster URLs", {"nats://a:1,tls://b:2,c:3", "", "", "", "", ""}, ""},
        {"other scheme", {"http://u:secret@h:1", "", "", "", "", ""}, "http://u:***@h:1"},
        {"empty URL in a list", {"nats://a:1,", "", "", "", "", ""}, "is not"},
        {"password without user", {"nats://h:1", "", "pw", "", "", ""}, "needs a user"},
        {"user and token", {"nats://h:1", "u", "pw", "tok", "", ""}, "not both"},
        {"user and password", {"nats://h:1", "u", "pw", "", "", ""}, ""},
        {"token", {"nats://h:1", "", "", "tok", "", ""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string problem = SettingsProblem(c.settings);
        if (*c.problem == '\0') {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            EXPECT_EQ(problem.find("secret"), std::string::npos) << problem;
        }
    }
}

TEST(NatsSettings, EnvironmentFillsWhatOptionsLeaveEmpty) {
    setenv("QUELBRIN_NATS_URL", "nats://env:4222", 1);
    setenv("QUELBRIN_NATS_USER", "envuser", 1);
    setenv("QUELBRIN_NATS_PASSWORD", "envpass", 1);
    setenv("QUELBRIN_NATS_TOKEN", "envtoken", 1);
    setenv("QUELBRIN_NATS_CREDS", "/env/creds", 1);
    setenv("QUELBRIN_NATS_CA", "/env/ca.pem", 1);
    NatsSettings given;
    given.url = "nats://option:4222";
    given.password = "optionpass";
    NatsSettings s = WithEnvironment(given);
    EXPECT_EQ(s.url, "nats://option:4222");
    EXPECT_EQ(s.user, "envuser");
    EXPECT_EQ(s.password, "optionpass");
    EXPECT_EQ(s.token, "envtoken");
    EXPECT_EQ(s.credentials, "/env/creds");
    EXPECT_EQ(s.ca, "/env/ca.pem");
    for (const char* v : {"QUELBRIN_NATS_URL", "QUELBRIN_NATS_USER", "QUELBRIN_NATS_PASSWORD",
                          "QUELBRIN_NATS_TOKEN", "QUELBRIN_NATS_CREDS", "QUELBRIN_NATS_CA"}) {
        unsetenv(v);
    }
    NatsSettings none = WithEnvironment({});
    EXPECT_EQ(none.url, "");
    EXPECT_EQ(none.token, "");
}

} // namespace
} // namespace quelbrin_net
