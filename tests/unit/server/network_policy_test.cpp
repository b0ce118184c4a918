// The bind and origin policy, and the Host and Origin checks of a daemon
// without authentication.
#include "server/auth/state/network_policy.h"

#include <gtest/gtest.h>

#include "server/auth/local_guard.h"

namespace jov::server::auth {
namespace {

namespace ip = boost::asio::ip;

// Table-driven checks of the network policy. classify_ip maps an address to a BindClass;
// classify_host and classify_bind weigh a host name against the address it stands for;
// decide_plain_http accepts or refuses a plain HTTP bind with an explanatory message.
// is_allowed_origin and cors_policy cover the Origin side, is_local_host the Host header, and
// local_refusal combines the Host and Origin checks for one request built by request().
ip::address addr(const char* text) { return ip::make_address(text); }

TEST(PolicyTest, ClassifiesAddresses) {
  struct Case {
    const char* address;
    BindClass expected;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", BindClass::loopback},
      {"127.255.255.254", BindClass::loopback},
      {"100.64.0.1", BindClass::tailscale},
      {"100.127.255.255", BindClass::tailscale},
      {"100.128.0.1", BindClass::public_internet},
      {"172.16.0.1", BindClass::private_lan},
      {"172.31.255.255", BindClass::private_lan},
      {"172.32.0.1", BindClass::public_internet},
      {"10.1.2.3", BindClass::private_lan},
      {"192.168.0.1", BindClass::private_lan},
      {"192.169.0.1", BindClass::public_internet},
      {"169.254.1.1", BindClass::public_internet},
      {"0.0.0.0", BindClass::unspecified},
      {"::ffff:192.168.1.1", BindClass::private_lan},
      {"::ffff:127.0.0.1", BindClass::loopback},
      {"::ffff:0.0.0.0", BindClass::unspecified},
      {"fd7a:115c:a1e0::1", BindClass::tailscale},
      {"fd00::1", BindClass::private_lan},
      {"fe80::1", BindClass::private_lan},
      {"2001:db8::1", BindClass::public_internet},
      {"::", BindClass::unspecified},
      {"::1", BindClass::loopback},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_ip(addr(c.address)), c.expected) << c.address;
}

TEST(PolicyTest, NamesWinOverAddressesExceptForTheBind) {
  struct Case {
    const char* host;
    const char* address;
    BindClass host_class;
    BindClass bind_class;
  };
  const std::vector<Case> cases = {
      {"LocalHost.", "127.0.0.1", BindClass::loopback, BindClass::loopback},
      {"localhost", "8.8.8.8", BindClass::loopback, BindClass::public_internet},
      {"x.localhost", "0.0.0.0", BindClass::loopback, BindClass::unspecified},
      {"printer.local", "8.8.8.8", BindClass::private_lan, BindClass::private_lan},
      {"box.tail1234.ts.net", "100.100.1.1", BindClass::tailscale, BindClass::tailscale},
      {"box.ts.net", "::", BindClass::tailscale, BindClass::unspecified},
      {"  ", "192.168.1.2", BindClass::private_lan, BindClass::private_lan},
      {"example.com", "8.8.8.8", BindClass::public_internet, BindClass::public_internet},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_host(c.host, addr(c.address)), c.host_class) << c.host;
    EXPECT_EQ(classify_bind(c.host, addr(c.address)), c.bind_class) << c.host;
  }
}

TEST(PolicyTest, PlainHttpIsRefusedOnPublicAndAllInterfacesBinds) {
  // On success the result carries the bind class; on refusal the error carries the class and a
  // full message naming host, address and class.
  EXPECT_EQ(decide_plain_http("192.168.1.10", addr("192.168.1.10")), BindClass::private_lan);
  EXPECT_TRUE(decide_plain_http("::1", addr("::1")));
  auto refused = decide_plain_http("0.0.0.0", addr("0.0.0.0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().bind_class, BindClass::unspecified);
  EXPECT_EQ(refused.error().message,
            "refusing plain HTTP bind on 0.0.0.0 (0.0.0.0): classified as unspecified-all-interfaces. Bind loopback "
            "(127.0.0.1), an RFC-1918 LAN address, or a Tailscale address/*.ts.net name; public exposure needs TLS "
            "(out of scope for now).");
  // The name example.com changes nothing here: the public IPv6 address alone leads to the refusal.
  auto public_bind = decide_plain_http("example.com", addr("2001:db8::1"));
  ASSERT_FALSE(public_bind);
  EXPECT_TRUE(public_bind.error().message.starts_with(
      "refusing plain HTTP bind on example.com (2001:db8::1): classified as public-internet."));
}

TEST(PolicyTest, AdmitsLocalPrivateAndTailnetOrigins) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // The scheme is matched without regard to case but must be http or https; user info before the
  // host is ignored; a trailing dot is accepted. A bare IPv6 host without brackets, an unclosed
  // bracket, an empty port or an empty host is refused. localhost.evil.com shows that a name must
  // end in an allowed suffix, not start with one.
  const std::vector<Case> cases = {
      {"http://localhost:5173", true},
      {"HTTPS://LOCALHOST", true},
      {"http://app.localhost", true},
      {"http://192.168.1.20:8080", true},
      {"http://[::1]:3000", true},
      {"http://100.101.102.103", true},
      {"https://box.tail1234.ts.net", true},
      {"http://user:pw@localhost", true},
      {"http://printer.local.", true},
      {"https://example.com", false},
      {"http://8.8.8.8", false},
      {"http://0.0.0.0", false},
      {"file:///etc/passwd", false},
      {"null", false},
      {"ftp://localhost", false},
      {"http://localhost:", false},
      {"http://::1", false},
      {"http://[::1", false},
      {"http://", false},
      {"http://localhost.evil.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_allowed_origin(c.origin), c.allowed) << c.origin;
}

TEST(PolicyTest, CorsSettings) {
  // Besides the fixed method and header lists and a 600-second max age, allow_origin accepts and
  // refuses the same two origins as is_allowed_origin would.
  http::CorsPolicy p = cors_policy();
  EXPECT_EQ(p.allow_methods, (std::vector<std::string>{"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}));
  EXPECT_EQ(p.allow_headers, (std::vector<std::string>{"authorization", "content-type", "accept", "last-event-id",
                                                       "x-jov-local-token"}));
  EXPECT_TRUE(p.allow_credentials);
  EXPECT_EQ(p.max_age, std::chrono::seconds(600));
  EXPECT_TRUE(p.allow_origin("http://localhost:1"));
  EXPECT_FALSE(p.allow_origin("https://evil.example"));
}

TEST(PolicyTest, HostHeadersNamingThisMachine) {
  struct Case {
    const char* host;
    const char* bind_host;
    bool local;
  };
  // A Host header counts as local when it is a localhost name, any 127/8 address, [::1], or the
  // bind host itself (case ignored), with or without a port. A private LAN address is not local
  // when bound to loopback, and an empty or unclosed-bracket host is refused.
  const std::vector<Case> cases = {
      {"localhost:8787", "127.0.0.1", true},
      {"LOCALHOST.", "127.0.0.1", true},
      {"app.localhost:1", "127.0.0.1", true},
      {"127.0.0.1:8787", "127.0.0.1", true},
      {"127.1.2.3", "127.0.0.1", true},
      {"[::1]:8787", "::1", true},
      {"my-box:8787", "my-box", true},
      {"MY-BOX", "my-box", true},
      {"evil.example:8787", "127.0.0.1", false},
      {"192.168.1.5:8787", "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {"[::1", "::1", false},
      {"localhost.evil.example", "127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_host(c.host, c.bind_host), c.local) << c.host;
}

// value() throws if the request cannot be built; every request here targets /api/command.
http::Request request(http::Verb method, std::vector<std::pair<http::Field, std::string>> headers) {
  http::Fields fields;
  for (auto& [name, value] : headers) fields.set(name, value);
  return http::Request::make(method, "/api/command", std::move(fields)).value();
}

TEST(LocalGuardTest, RefusesForeignHostsAndCrossSiteWrites) {
  using http::Field;
  using http::Verb;
  struct Case {
    Verb method;
    std::vector<std::pair<Field, std::string>> headers;
    std::string refusal;  // empty: admitted
  };
  // GET and OPTIONS are admitted even with a foreign Origin, while POST and DELETE with a foreign
  // or "null" Origin are refused; a POST with no Origin at all is admitted. A foreign or missing
  // Host is refused whatever the method.
  const std::vector<Case> cases = {
      {Verb::post, {{Field::host, "127.0.0.1:1"}}, ""},
      {Verb::post, {{Field::host, "localhost"}, {Field::origin, "http://localhost:5173"}}, ""},
      {Verb::get, {{Field::host, "localhost"}, {Field::origin, "https://evil.example"}}, ""},
      {Verb::options, {{Field::host, "localhost"}, {Field::origin, "https://evil.example"}}, ""},
      {Verb::post, {{Field::host, "localhost"}, {Field::origin, "https://evil.example"}}, "forbidden_origin"},
      {Verb::delete_, {{Field::host, "localhost"}, {Field::origin, "null"}}, "forbidden_origin"},
      {Verb::get, {{Field::host, "rebound.evil.example:8787"}}, "forbidden_host"},
      {Verb::get, {}, "forbidden_host"},
  };
  for (const Case& c : cases) {
    auto refusal = local_refusal(request(c.method, c.headers), "127.0.0.1");
    if (c.refusal.empty()) {
      // refusal is an optional that is empty when the request is admitted; the streamed
      // dereference runs only when the expectation fails, that is when a refusal exists.
      EXPECT_FALSE(refusal) << refusal->error.message;
    } else {
      ASSERT_TRUE(refusal) << c.refusal;
      EXPECT_EQ(refusal->status, http::Status::forbidden);
      EXPECT_EQ(refusal->error.error, c.refusal);
    }
  }
}

}  // namespace
}  // namespace jov::server::auth
