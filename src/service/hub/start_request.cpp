// Placeholder until the strict decoder lands.
#include "service/hub/start_request.hpp"

namespace helper::hub {

boost::system::result<StartParams, std::string> decode_start_params(std::string_view) {
    return {boost::system::in_place_error, "not implemented at line 1 column 1"};
}

}  // namespace helper::hub
