/*
 * Sorts addresses and host names into the five BindClass values, and uses them for three
 * decisions: whether a plain HTTP bind is allowed, which browser Origins the CORS layer admits,
 * and whether a Host header names this daemon. classify_ip works on address ranges and
 * classify_name on name suffixes. classify_host prefers the name, and classify_bind keeps a name
 * from turning a non-loopback or all-interfaces address into loopback. is_allowed_origin and
 * is_local_host first cut the host out of the header text, then run the same classifiers.
 */
#include "server/auth/state/network_policy.h"

#include <fmt/format.h>

#include "base/text.h"

namespace jov::server::auth {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kTailnetSuffix = ".ts.net";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trimmed, trailing dots removed, ASCII lower-cased.
std::string normalized_name(std::string_view text) {
  std::string s = base::trim_unicode(text);
  while (!s.empty() && s.back() == '.') s.pop_back();
  return base::ascii_lowercase(s);
}

bool is_loopback_name(std::string_view name) { return name == "localhost" || name.ends_with(".localhost"); }

// The class of a normalized name by the name rules alone.
std::optional<BindClass> classify_name(std::string_view name) {
  if (is_loopback_name(name)) return BindClass::loopback;
  if (name.ends_with(kTailnetSuffix)) return BindClass::tailscale;
  if (name.ends_with(".local")) return BindClass::private_lan;
  return std::nullopt;
}

BindClass classify_v4(const ip::address_v4& a) {
  const std::uint32_t v = a.to_uint();
  // True when the top `bits` bits of v equal those of net. For example, with bits 8 both sides are
  // shifted right by 24, so only the first octet is compared. bits must stay between 1 and 32 for
  // the shift to be defined.
  auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  if (v == 0) return BindClass::unspecified;
  if (in(0x7F000000, 8)) return BindClass::loopback;
  if (in(0x64400000, 10)) return BindClass::tailscale;
  if (in(0x0A000000, 8) || in(0xC0A80000, 16) || in(0xAC100000, 12)) return BindClass::private_lan;
  return BindClass::public_internet;
}

BindClass classify_v6(const ip::address_v6& a) {
  // A mapped address is classified by its IPv4 value, so the mapped form of a loopback or private
  // address gets the same class as the plain form.
  if (a.is_v4_mapped()) return classify_v4(ip::make_address_v4(ip::v4_mapped, a));
  const auto b = a.to_bytes();
  if (a.is_unspecified()) return BindClass::unspecified;
  if (a.is_loopback()) return BindClass::loopback;
  // A fixed six-byte prefix counts as tailscale. It must be tested before the next line: its first
  // byte 0xfd also satisfies (b[0] & 0xfe) == 0xfc, so this order is what makes such addresses
  // tailscale rather than private_lan.
  if (b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0) {
    return BindClass::tailscale;
  }
  if ((b[0] & 0xfe) == 0xfc) return BindClass::private_lan;
  // The first byte is 0xfe and the second byte's top two bits are 10, which covers second bytes
  // 0x80 through 0xbf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return BindClass::private_lan;
  return BindClass::public_internet;
}

std::optional<ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad text through ec instead of throwing, so malformed input
  // becomes nullopt.
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

std::string_view label(BindClass c) {
  switch (c) {
    case BindClass::loopback:
      return "loopback";
    case BindClass::private_lan:
      return "private-lan";
    case BindClass::tailscale:
      return "tailscale";
    case BindClass::public_internet:
      return "public-internet";
    case BindClass::unspecified:
      break;
  }
  return "unspecified-all-interfaces";
}

bool is_admitted(BindClass c) {
  return c == BindClass::loopback || c == BindClass::private_lan || c == BindClass::tailscale;
}

BindClass classify_ip(const ip::address& a) { return a.is_v4() ? classify_v4(a.to_v4()) : classify_v6(a.to_v6()); }

BindClass classify_host(std::string_view host, const ip::address& a) {
  std::string name = normalized_name(host);
  // A blank or all-dots host has no name to judge, so the address alone decides.
  if (name.empty()) return classify_ip(a);
  // A name that matches no rule, such as "example.com", falls back to the address class.
  return classify_name(name).value_or(classify_ip(a));
}

BindClass classify_bind(std::string_view host, const ip::address& a) {
  const BindClass by_address = classify_ip(a);
  if (by_address == BindClass::unspecified) return by_address;
  const BindClass by_host = classify_host(host, a);
  if (by_host == BindClass::loopback && by_address != BindClass::loopback) return by_address;
  return by_host;
}

std::expected<BindClass, PlainHttpRefusal> decide_plain_http(std::string_view host, const ip::address& a) {
  const BindClass c = classify_bind(host, a);
  if (is_admitted(c)) return c;
  return std::unexpected(PlainHttpRefusal{
      fmt::format("refusing plain HTTP bind on {} ({}): classified as {}. Bind loopback (127.0.0.1), an RFC-1918 LAN "
                  "address, or a Tailscale address/*{} name; public exposure needs TLS (out of scope for now).",
                  host, a.to_string(), label(c), kTailnetSuffix),
      c});
}

bool is_allowed_origin(std::string_view origin) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = base::ascii_lowercase(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = origin.substr(sep + 3);
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return false;

  std::string_view host;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
  } else if (std::size_t colon = rest.rfind(':');
             colon != std::string_view::npos && colon + 1 < rest.size() &&
             rest.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos) {
    // A trailing ":port" is removed only when it is non-empty and all digits. Otherwise, as with
    // "a:b" or an unbracketed IPv6 literal, the whole text stays as the host and must pass as a
    // name or an address.
    host = rest.substr(0, colon);
  } else {
    host = rest;
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::string name = base::ascii_lowercase(host);
  if (classify_name(name)) return true;
  auto a = parse_ip(name);
  // Any other host must be a literal address of an admitted class, so a name like "example.com" is
  // refused.
  return a && is_admitted(classify_ip(*a));
}

http::CorsPolicy cors_policy() {
  http::CorsPolicy p;
  p.allow_origin = [](std::string_view origin) { return is_allowed_origin(origin); };
  p.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  p.allow_headers = {"authorization", "content-type", "accept", "last-event-id", "x-jov-local-token"};
  p.expose_headers = {"content-type"};
  p.allow_credentials = true;
  p.max_age = std::chrono::seconds(600);
  return p;
}

std::optional<std::string> host_of(std::string_view value) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  if (value.starts_with('[')) {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    std::string_view after = value.substr(close + 1);
    // Only nothing or a ":port" may follow ']'; "[::1]x" gives no host.
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    return std::string(value.substr(1, close - 1));
  }
  // An unbracketed value is cut at its first colon. So "box:8787" gives "box", while ":8787" and
  // an unbracketed "::1" give no host.
  std::size_t colon = value.find(':');
  std::string_view host = value.substr(0, colon);
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

bool is_local_host(std::string_view host_header, std::string_view bind_host) {
  auto host = host_of(host_header);
  if (!host) return false;
  std::string name = normalized_name(*host);
  if (name.empty()) return false;
  if (is_loopback_name(name)) return true;
  if (auto a = parse_ip(name); a && classify_ip(*a) == BindClass::loopback) return true;
  std::string bound = normalized_name(bind_host);
  // bind_host may be given bracketed, such as "[fe80::1]". The brackets are stripped so it
  // compares with host_of's unbracketed result, and an empty bind host never matches.
  if (bound.starts_with('[') && bound.ends_with(']')) bound = bound.substr(1, bound.size() - 2);
  return !bound.empty() && name == bound;
}

}  // namespace jov::server::auth
