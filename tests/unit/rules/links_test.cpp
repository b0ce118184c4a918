/*
 * Tests `normalize_external_link`. Blank input means no link. Other input yields a canonical
 * http(s) URL, or an error whose code and text name the first rule the input breaks. The constants
 * hold those expected "code: text" strings, and `scheme_refused` builds the one message that
 * quotes the offending scheme.
 */
#include "core/rules/links.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jov::core {
namespace {

// "=" and the canonical link, "none", or "code: text".
std::string link_outcome(std::string_view text) {
  // Three outcomes: an error, an empty optional rendered as "none", or the canonical link after
  // "=".
  auto r = normalize_external_link(text);
  if (!r) return std::string(r.error().code()) + ": " + r.error().to_string();
  return *r ? "=" + **r : "none";
}

const std::string kMalformed = "link_malformed: link must be an absolute http(s) URL";
const std::string kMissingHost = "link_missing_host: link must name a host";
const std::string kBadPort = "link_invalid_port: link port is not a valid number";
const std::string kIllegal = "link_illegal_characters: link must not contain whitespace or control characters";
const std::string kCredentials = "link_has_credentials: links must not contain credentials";

// Takes the scheme already quoted, so a case can spell out how quotes inside it are escaped.
std::string scheme_refused(std::string_view quoted) {
  return "link_scheme_not_allowed: link scheme " + std::string(quoted) +
         " is not allowed; only http and https links are supported";
}

TEST(ExternalLink, Canonicalises) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Surrounding white space, non-ASCII included, is trimmed. Only ASCII letters in the scheme and
  // host are lower-cased, so path, query and fragment keep their case. A port's leading zeros and
  // an overlong port are accepted as written. "@" after the host is not taken as credentials.
  const std::vector<Case> cases = {
      {"", "none"},
      {"   ", "none"},
      {"\xe3\x80\x80\t\n", "none"},
      {"  HTTPS://Example.COM:0443/Path/A?Q=Mixed#Frag  ", "=https://example.com:0443/Path/A?Q=Mixed#Frag"},
      {"http://example.com", "=http://example.com"},
      {"HtTp://EXAMPLE.com?x=Y", "=http://example.com?x=Y"},
      {"https://h#F", "=https://h#F"},
      {"https://[::1]:8080/x", "=https://[::1]:8080/x"},
      {"https://[FE80::1]", "=https://[fe80::1]"},
      {"https://\xc3\x89xample.com/\xc3\x89", "=https://\xc3\x89xample.com/\xc3\x89"},  // only ASCII letters change
      {"https://example.com/a@b?c=@#@", "=https://example.com/a@b?c=@#@"},
      {"https://example.com/<tag>", "=https://example.com/<tag>"},
      {"https://example.com:99999999999999999999", "=https://example.com:99999999999999999999"},
  };
  for (const Case& c : cases) EXPECT_EQ(link_outcome(c.text), c.want) << c.text;
}

TEST(ExternalLink, RefusesWithTheFirstBrokenRule) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Scheme.
      {"ftp://example.com", scheme_refused("\"ftp\"")},
      {"FTP://example.com", scheme_refused("\"ftp\"")},
      {"://example.com", scheme_refused("\"\"")},
      {"h\"ttp://example.com", scheme_refused("\"h\\\"ttp\"")},
      {"httpx://example.com", scheme_refused("\"httpx\"")},
      {"mailto:someone@example.com", scheme_refused("\"mailto\"")},
      {"JavaScript:alert(1)", scheme_refused("\"javascript\"")},
      {"http:example.com", scheme_refused("\"http\"")},
      {"example.com/path", kMalformed},
      {":80", kMalformed},
      {"exa_mple:80", kMalformed},
      {"localhost:8080", scheme_refused("\"localhost\"")},
      // Authority.
      {"https://", kMissingHost},
      {"https:///path", kMissingHost},
      {"https://:8080", kMissingHost},
      {"https://?q", kMissingHost},
      {"https://user:pw@example.com", kCredentials},
      {"https://@example.com", kCredentials},
      {"https://[::1", kMissingHost},
      {"https://[::1]x", kMissingHost},
      {"https://[::1]x:80", kMissingHost},
      {"https://::1", kMalformed},
      {"https://fe80::1:443/", kMalformed},
      {"https://example.com:", kBadPort},
      {"https://example.com:8o", kBadPort},
      {"https://example.com:-1", kBadPort},
      {"https://[::1]:", kBadPort},
      {"https://[::1]:x", kBadPort},
      // Characters.
      {"https://exa\tmple.com", kIllegal},
      {"https://example.com/a b", kIllegal},
      {"https://example.com/\xc2\x85"
       "a",
       kIllegal},  // U+0085
      {"https://example.com/\xe2\x80\xa8"
       "a",
       kIllegal},                                  // U+2028
      {"https://example.com/\xc2\x9f", kIllegal},  // U+009F, control but not white space
      {std::string("https://example.com/\0", 21), kIllegal},
      {"https://example.com/\x7f", kIllegal},
      {"https://exa<mple.com", kIllegal},
      {"https://exa`mple.com/", kIllegal},
      {"https://exa'mple.com", kIllegal},
      {"https://[::1\"]", kIllegal},
      {"ftp://exa mple.com", kIllegal},  // characters before the scheme
  };
  for (const Case& c : cases) EXPECT_EQ(link_outcome(c.text), c.want) << c.text;
}

// The limit is 2048 characters counted after trimming: padding and a trailing tab do not count.
// `exact` is 20 + 2028 = 2048 characters.
TEST(ExternalLink, LengthCountsCharactersAfterTrimming) {
  const std::string head = "https://example.com/";
  const std::string exact = head + std::string(2048 - head.size(), 'a');
  EXPECT_EQ(link_outcome("  " + exact + "  "), "=" + exact);
  EXPECT_EQ(link_outcome(exact + "a"), "link_too_long: link must be at most 2048 characters");
  EXPECT_EQ(link_outcome(exact + "\t"), "=" + exact);
  // Two-byte characters: 2048 of them fit although they take more bytes.
  std::string wide = head;
  while (wide.size() < head.size() + 2 * (2048 - head.size())) wide += "\xc3\xa9";
  // `wide` is the 20-character head plus 2028 two-byte characters, so 2048 characters in 4076
  // bytes, and it is accepted.
  EXPECT_EQ(link_outcome(wide), "=" + wide);
  // One more two-byte character makes 2049 characters and is refused.
  EXPECT_EQ(link_outcome(wide + "\xc3\xa9"), "link_too_long: link must be at most 2048 characters");
  // Length is checked before anything else.
  EXPECT_EQ(link_outcome(std::string(3000, ' ') + "ftp://" + std::string(2048, 'x')),
            "link_too_long: link must be at most 2048 characters");
}

}  // namespace
}  // namespace jov::core
