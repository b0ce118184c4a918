// Where the daemon may listen and whom browsers may let talk to it.
//
// The daemon speaks plain HTTP, so it protects itself by its bind address
// and by the origins and hosts it admits. Addresses and host names fall into
// five classes; loopback, private networks and Tailscale (whose traffic its
// WireGuard tunnel already encrypts) are admitted, the public internet and
// the all-interfaces address never. The Tailscale MagicDNS domain is
// "ts.net".
//
// Pure functions: no state, no I/O; thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/cors.h"

namespace jov::server::auth {

enum class BindClass { loopback, private_lan, tailscale, public_internet, unspecified };

// "loopback", "private-lan", "tailscale", "public-internet",
// "unspecified-all-interfaces".
std::string_view label(BindClass c);

// Loopback, private-lan and tailscale.
bool is_admitted(BindClass c);

// By address range; an IPv4-mapped IPv6 address counts as its IPv4 address.
BindClass classify_ip(const boost::asio::ip::address& ip);

// By name first ("localhost" and "*.localhost": loopback; "*.ts.net":
// tailscale; "*.local": private-lan; after trimming, dropping trailing dots
// and ASCII lower-casing), else by the address.
BindClass classify_host(std::string_view host, const boost::asio::ip::address& ip);

// The class that decides the bind and whether authentication is needed. Like
// classify_host, except that a loopback name counts only when it resolved to
// a loopback address, and the all-interfaces address is unspecified whatever
// its name says: no name may widen what the daemon serves unauthenticated.
BindClass classify_bind(std::string_view host, const boost::asio::ip::address& ip);

struct PlainHttpRefusal {
  std::string message;
  BindClass bind_class;
};

// Allowed (with the class) for admitted classes by classify_bind; otherwise
// refused with "refusing plain HTTP bind on {host} ({address}): classified as
// {label}. Bind loopback (127.0.0.1), an RFC-1918 LAN address, or a Tailscale
// address/*.ts.net name; public exposure needs TLS (out of scope for now)."
std::expected<BindClass, PlainHttpRefusal> decide_plain_http(std::string_view host, const boost::asio::ip::address& ip);

// Whether a page of this Origin may call the API: an http(s) origin whose
// host is a loopback, ".local" or Tailscale name, or an admitted address.
bool is_allowed_origin(std::string_view origin);

// The CORS layer's settings: admitted origins echoed with credentials;
// methods GET, POST, PUT, PATCH, DELETE, OPTIONS; request headers
// authorization, content-type, accept, last-event-id, x-jov-local-token;
// exposed content-type; preflights cached for 600 s.
http::CorsPolicy cors_policy();

// The host part of a Host header value: the bracketed IPv6 address, or the
// text before a ":port"; unset when the value has no host.
std::optional<std::string> host_of(std::string_view host_header);

// Whether a Host header names this daemon without authentication: "localhost",
// a name under ".localhost", a loopback address, or `bind_host` (letter case
// and trailing dots ignored).
bool is_local_host(std::string_view host_header, std::string_view bind_host);

}  // namespace jov::server::auth
