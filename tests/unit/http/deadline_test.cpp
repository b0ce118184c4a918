// The connection's deadline: what why() says after a deadline has passed
// and the next operation has armed its own.
#include "http/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace jov::http::testing {
namespace {

namespace asio = boost::asio;
using detail::Deadline;
using detail::Expiry;

// A read's deadline that passed (as it can while its read completes) speaks
// for that read only: once the next operation arms its deadline, a failure
// of that operation is not taken for a timed-out head or body.
TEST(Deadline, AReadsDeadlineThatPassedIsForgottenWhenTheNextIsArmed) {
  for (const Expiry read : {Expiry::head, Expiry::body}) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    Deadline deadline(server);

    deadline.expires_at(Deadline::Clock::now(), read);
    while (deadline.why() == Expiry::none) io.run_one();
    EXPECT_EQ(deadline.why(), read) << "the read's own deadline is told";
    EXPECT_TRUE(server.is_open()) << "a read's deadline cancels, it does not close";

    deadline.expires_at(Deadline::Clock::time_point::max(), Expiry::write_stall);
    EXPECT_EQ(deadline.why(), Expiry::none) << "the next operation starts with nothing passed";
    deadline.expires_never();
    EXPECT_EQ(deadline.why(), Expiry::none);

    // A close stays, whatever is armed after it.
    deadline.close(Expiry::stopped);
    deadline.expires_at(Deadline::Clock::time_point::max(), Expiry::write_stall);
    EXPECT_EQ(deadline.why(), Expiry::stopped);
  }
}

}  // namespace
}  // namespace jov::http::testing
