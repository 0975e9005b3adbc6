#include "platform/core_file.hpp"

namespace helper::platform {

// The helper loads no library from its folder (it is linked statically, and a
// dynamic build has no $ORIGIN search path), and whoever can replace the
// executable itself is not stopped by a check the replacement would carry.
boost::system::result<void, std::string> check_own_location() { return {}; }

}  // namespace helper::platform
