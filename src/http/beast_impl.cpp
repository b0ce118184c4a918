// Beast's compiled part (the HTTP parser, field tables, error categories),
// built once here for the whole program where Beast is compiled separately
// (the asan flavour: BOOST_BEAST_SEPARATE_COMPILATION, top-level
// CMakeLists.txt). The other translation units then see these functions
// declared, not defined, and do not emit a copy each.
#include <boost/beast/src.hpp>
