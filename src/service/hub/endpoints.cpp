// Placeholder: ping only, until the core supervisor lands.
#include "service/hub/endpoints.hpp"

#include "service/hub/core_digest.hpp"

namespace helper::hub {

Handlers production_handlers() {
    Handlers h;
    h.ping = [] { return text_reply(200, std::string(expected_core_digest())); };
    return h;
}

}  // namespace helper::hub
