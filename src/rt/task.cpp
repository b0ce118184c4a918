/*
 * Gives each TaskError its text, picks a strand for each new task, and sorts the exception that
 * ended a task body into aborted or failed.
 */
#include "rt/task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

namespace jov::rt {

std::string TaskError::message() const {
  switch (code) {
    case TaskErrc::aborted:
      return "task aborted";
    case TaskErrc::failed:
      return fmt::format("task failed: {}", detail);
    case TaskErrc::timed_out:
      return "task still running";
    case TaskErrc::taken:
      return "task outcome already taken";
  }
  // Reached only for a value outside the four named codes, since every case returns.
  return "task error";
}

namespace detail {

boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  // A strand straight on the io_context fits inside any_io_executor without
  // an allocation; a strand of a strand would also hop twice per handler.
  if (const auto* io = ex.target<IoExecutor>()) return boost::asio::make_strand(*io);
  // A strand on an io_context is unwrapped: the new strand sits on the inner executor, and it
  // still belongs to the task alone.
  if (const auto* s = ex.target<boost::asio::strand<IoExecutor>>()) {
    return boost::asio::make_strand(s->get_inner_executor());
  }
  return boost::asio::make_strand(ex);
}

TaskError classify_task_exception(std::exception_ptr e, bool abort_requested) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const boost::system::system_error& err) {
    // operation_aborted counts as aborted only after abort(); otherwise, say from a cancelled
    // inner wait, it is a failure with its text.
    if (abort_requested && err.code() == boost::asio::error::operation_aborted) {
      return TaskError{TaskErrc::aborted, {}};
    }
    return TaskError{TaskErrc::failed, err.what()};
  } catch (const std::exception& err) {
    return TaskError{TaskErrc::failed, err.what()};
  } catch (...) {
    return TaskError{TaskErrc::failed, "unknown exception"};
  }
}

}  // namespace detail
}  // namespace jov::rt
