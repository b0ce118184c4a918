#include "rt/detail/wait_list.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>

namespace jov::rt::detail {

// Every live WaitList of one execution context, in an intrusive list.
// Lock order: the registry's mutex, then a list owner's mutex.
struct WaitRegistry {
  std::mutex mu;
  WaitList* head = nullptr;
  bool shut = false;

  void add(WaitList* l) {
    std::lock_guard lock(mu);
    l->dead_ = shut;  // not shared yet: nobody else can see it
    l->next_ = head;
    if (head != nullptr) head->prev_ = l;
    head = l;
  }

  void remove(WaitList* l) {
    std::lock_guard lock(mu);
    if (l->prev_ != nullptr) l->prev_->next_ = l->next_;
    if (l->next_ != nullptr) l->next_->prev_ = l->prev_;
    if (head == l) head = l->next_;
  }

  // Marks every list dead and destroys every parked wait outside the locks:
  // destroying a coroutine frame may destroy other lists, which unregister.
  void shut_down() {
    std::vector<WaitOp*> ops;
    {
      std::lock_guard lock(mu);
      shut = true;
      for (WaitList* l = head; l != nullptr; l = l->next_) {
        std::lock_guard owner_lock(l->mu_);
        l->dead_ = true;
        for (auto& p : l->ops_) ops.push_back(p.op);
        l->ops_.clear();
      }
    }
    for (WaitOp* op : ops) op->destroy();
  }
};

namespace {

class WaitService final : public boost::asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline boost::asio::execution_context::id id;

  explicit WaitService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), registry_(std::make_shared<WaitRegistry>()) {}

  const std::shared_ptr<WaitRegistry>& registry() const { return registry_; }

 private:
  void shutdown() override { registry_->shut_down(); }

  std::shared_ptr<WaitRegistry> registry_;
};

}  // namespace

WaitList::WaitList(std::mutex& mu, const boost::asio::any_io_executor& ex) : mu_(mu) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  registry_ = boost::asio::use_service<WaitService>(ctx).registry();
  registry_->add(this);
}

WaitList::~WaitList() {
  registry_->remove(this);
  // Waits without a cancellation slot may still be parked here; nobody can
  // wake them any more.
  for (auto& p : ops_) p.op->destroy();
}

void WaitList::cancel(std::uint64_t ticket) {
  WaitOp* op = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(ops_.begin(), ops_.end(), [ticket](const Parked& p) { return p.ticket == ticket; });
    if (it == ops_.end()) return;
    op = it->op;
    ops_.erase(it);
  }
  op->complete(boost::asio::error::operation_aborted);
}

}  // namespace jov::rt::detail
