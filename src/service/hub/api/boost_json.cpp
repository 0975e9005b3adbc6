// Boost.JSON used header-only, as the library documents it: its compiled
// parts are built here, in the one translation unit of the build that may
// include src.hpp, so no compiled Boost.JSON is needed on either target.
#include <boost/json/src.hpp>
