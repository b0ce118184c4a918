// UnusableLines: what one agent session's lines of no use may cost.
//
// An agent in a loop can write lines the daemon cannot use without end:
// lines that are no JSON or no JSON-RPC message, answers to requests never
// made (jsonrpc::unreadable_line), notifications of a known method that
// lack a field the session needs (unusable_notification). Each one told
// in full costs a log line and, while a turn runs, an event of the thread
// (one that pushes the others out of the event stream's replay ring). So a
// session tells only the first few in full (`Limits::in_full`, 10); each
// one after them is counted, and the count is told as one summary ("{peer}
// sent {n} more lines that could not be read or used; the last of them:
// {last}") at most every `Limits::every` (5 s: the session's timer asks
// `due_at()`), and whenever the session asks for it (`flush`: at a turn's
// end and at the session's), so every line is told in full or counted in
// a summary, and none is left uncounted when the session ends.
//
//   UnusableLines unusable("ACP agent");
//   if (auto told = unusable.take(unreadable_line(peer, bad), now, turn_running)) report(*told);
//   ...                                         // the session's timer:
//   if (auto summary = unusable.due(now)) report(*summary);
//   ...                                         // a turn ends, the session ends:
//   if (auto summary = unusable.flush()) report(*summary);
//
// A report goes to the log, and to the thread as well (`Report::to_thread`)
// when the line, or one of the lines a summary counts, came while a turn was
// under way; otherwise only to the log.
//
// Ownership and threads: a plain value owned by the session's task; not
// thread-safe. Nothing here fails or waits, and nothing reads the clock:
// the owner passes the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/time.h"

namespace jov::providers {

// "{peer} sent a notification that could not be used ({method}: {why})": a
// notification of a method the session acts on that lacks what it needs
// (`why`: "agent delta without turnId", ...).
std::string unusable_notification(std::string_view peer, std::string_view method, std::string_view why);

class UnusableLines {
 public:
  struct Limits {
    std::size_t in_full = 10;                      // the lines of a session told one by one
    rt::Duration every = std::chrono::seconds(5);  // the least time between two summaries
  };
  struct Report {
    std::string text;
    bool to_thread = false;  // also an error of the thread, not only a log line
  };

  explicit UnusableLines(std::string peer) : UnusableLines(std::move(peer), Limits{}) {}
  UnusableLines(std::string peer, Limits limits);

  // One more line of no use, `what` its text in full, seen at `now`;
  // `to_thread`: a turn is under way. The report to make now while the
  // lines told in full are fewer than `Limits::in_full`; none once they are
  // (the line is counted for the next summary, due `every` after the first
  // line it counts).
  std::optional<Report> take(std::string what, rt::TimePoint now, bool to_thread);

  // The summary of the lines counted, once it is due at `now`; none before,
  // or when none are counted. It starts the next count.
  std::optional<Report> due(rt::TimePoint now);
  // The summary of the lines counted, due or not; none when none are.
  std::optional<Report> flush();
  // When the next summary falls due; none while nothing is counted.
  std::optional<rt::TimePoint> due_at() const;

  // Lines told in full so far, and lines counted and not yet told.
  std::size_t told_in_full() const { return in_full_; }
  std::uint64_t counted() const { return counted_; }

 private:
  const std::string peer_;
  const Limits limits_;
  std::size_t in_full_ = 0;
  std::uint64_t counted_ = 0;
  bool to_thread_ = false;  // one of the lines counted came during a turn
  std::string last_;        // the last line counted, in full
  rt::TimePoint due_{};     // when the summary of the lines counted falls due
};

}  // namespace jov::providers
