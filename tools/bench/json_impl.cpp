// Boost.JSON's implementation, compiled once here instead of linking the
// separate boost_json library.
#include <boost/json/src.hpp>
