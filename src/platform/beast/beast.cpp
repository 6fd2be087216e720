// Beast's compiled parts, all but the UTF-8 checker of text frames and the
// masking of frames, which utf8_checker.cpp and mask.cpp define.
#define BOOST_BEAST_WEBSOCKET_DETAIL_UTF8_CHECKER_IPP  // keeps Beast's own out
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP          // likewise
#include <boost/beast/src.hpp>
