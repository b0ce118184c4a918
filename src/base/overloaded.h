// Builds one visitor for std::visit out of several lambdas.
#pragma once

namespace jov::base {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace jov::base
