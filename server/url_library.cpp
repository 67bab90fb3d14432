// Boost.URL's compiled part, built into this library (Debian ships it as
// headers only).
#include <boost/url/src.hpp>
