// Asio's compiled part (its scheduler, reactor, socket operations, error
// categories), built once here for the whole program where Asio is compiled
// separately (the asan flavour: BOOST_ASIO_SEPARATE_COMPILATION, top-level
// CMakeLists.txt). The other translation units then see these functions
// declared, not defined, and do not emit a copy each.
#include <boost/asio/impl/src.hpp>
