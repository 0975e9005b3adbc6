#include "platform/core_file.hpp"

namespace helper::platform {

// The helper loads no library from its folder (it has no RPATH or $ORIGIN
// search path: the loader takes its libraries from the system's folders), and
// whoever can replace the executable itself is not stopped by a check the
// replacement would carry.
boost::system::result<void, std::string> check_own_location() { return {}; }

}  // namespace helper::platform
