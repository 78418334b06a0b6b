// Boost.URL's own sources, compiled into the Windows build, which links no Boost library.
#include <boost/url/src.hpp>
