// The daemon's handle on the coordinator: forwards to `CoordinatorImpl`.
#include "coordinator/coordinator.h"

#include <utility>

#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

// This constructor is private, so `create` is the only way to build one.
Coordinator::Coordinator(std::unique_ptr<CoordinatorImpl> impl) : impl_(std::move(impl)) {}

Coordinator::~Coordinator() = default;

std::expected<std::unique_ptr<Coordinator>, core::CoreError> Coordinator::create(
    boost::asio::any_io_executor ex, std::shared_ptr<core::Store> store, std::shared_ptr<core::ProviderFactory> factory,
    rt::Sender<core::CoreEvent> events) {
  auto impl = CoordinatorImpl::create(std::move(ex), std::move(store), std::move(factory), std::move(events));
  // A store error from building the implementation is returned as it stands, and no Coordinator is
  // made.
  if (!impl) return std::unexpected(std::move(impl.error()));
  // Uses `new` because `make_unique` cannot reach the private constructor.
  return std::unique_ptr<Coordinator>(new Coordinator(std::move(*impl)));
}

Coordinator& Coordinator::with_workspace_root(const std::filesystem::path& root) {
  impl_->with_workspace_root(root);
  return *this;
}

rt::Receiver<core::CrossBotEvent> Coordinator::take_cross_bot_events() { return impl_->take_cross_bot_events(); }

Coordinator::Started Coordinator::spawn_with_cross_bot(std::unique_ptr<Coordinator> self) {
  // Moves the implementation out of `self`. `self` is then destroyed holding nothing, and the
  // started task owns the state.
  return CoordinatorImpl::spawn_with_cross_bot(std::move(self->impl_));
}

// Forwards to the implementation, which reads messages and turns from the store.
std::expected<core::WorkspaceSnapshot, core::CoreError> Coordinator::snapshot() const { return impl_->snapshot(); }

}  // namespace jov::coordinator
