// The speed layer's preparation at import.
//
// Holds: prepare_speed_layer. May touch: the ground floor's layout check and
// speed/hits.h.
#include "speed/layer.h"

#include "ground/config.h"
#include "speed/hits.h"

#if KELVO_CPYTHON_INTERNALS
#include "ground/cpython311/self_check.h"
#endif

namespace kelvo {

int prepare_speed_layer() noexcept {
#if KELVO_CPYTHON_INTERNALS
    if (cpython311::check_layouts() < 0) {
        return -1;
    }
#endif
    hits::report_at_exit();
    return 0;
}

}  // namespace kelvo
