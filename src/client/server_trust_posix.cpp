#include "client/server_trust.hpp"

namespace helper::client {

GenuineServer genuine_server() { return {"0", std::nullopt}; }

}  // namespace helper::client
