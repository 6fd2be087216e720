// Beast's compiled parts, built once for the whole program instead of inline
// in every file that includes Beast (Beast's separate compilation).
#include <boost/beast/src.hpp>
