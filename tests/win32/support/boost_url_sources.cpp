// Boost.URL is compiled from its own sources into this build: Debian ships its library
// for Linux only.
#include <boost/url/src.hpp>
