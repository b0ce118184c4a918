/*
 * Parses a request target with the Boost.URL origin-form or absolute-URI grammar, keeping its path
 * and query still percent-encoded.
 */
#include "http/target.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace jov::http::detail {

std::optional<Target> parse_target(std::string_view target) {
  if (target == "*") return Target{"*", std::nullopt};
  auto parsed =
      target.starts_with('/') ? boost::urls::parse_origin_form(target) : boost::urls::parse_absolute_uri(target);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  Target out;
  out.path = url.encoded_path();
  if (out.path.empty()) out.path = "/";
  if (url.has_query()) out.query = std::string(url.encoded_query());
  return out;
}

}  // namespace jov::http::detail
