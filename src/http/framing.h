// How a request's body is delimited, checked before the body is read.
//
// The server reads bodies delimited by Content-Length or by the chunked
// transfer coding, nothing else. A Transfer-Encoding it cannot honour must
// not be ignored: the body would then be read as the next request on the
// connection (request smuggling behind a proxy that reads it differently).
// Such a request is answered and the connection closed:
//  - 400 when the framing is undeterminable: chunked is not the last coding
//    (or is applied twice), an empty coding list, or a Transfer-Encoding in
//    an HTTP/1.0 request;
//  - 501 when chunked is last but another coding (gzip, anything unknown) is
//    applied under it: the server decodes no coding but chunked.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "http/message.h"

namespace jov::http {

struct FramingRefusal {
  Status status;
  std::string text;
};

// Empty when the request's framing is one the server reads.
std::optional<FramingRefusal> check_framing(const Fields& headers, unsigned version);

}  // namespace jov::http
