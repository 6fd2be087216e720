// Beast's compiled parts, all but the UTF-8 checker of text frames, which
// utf8_checker.cpp defines.
#define BOOST_BEAST_WEBSOCKET_DETAIL_UTF8_CHECKER_IPP  // keeps Beast's own out
#include <boost/beast/src.hpp>
