// Coverage and the profile of everything a debugging session's core runs, kept beside the
// session for `monitor coverage FILE` and `monitor profile FILE`. A power-up starts the
// profile's stack afresh; going backwards runs code again, and it counts again.
#pragma once

#include <memory>
#include <utility>

#include "vboard/core/image.hpp"
#include "vboard/core/observer.hpp"
#include "vboard/views/coverage.hpp"
#include "vboard/views/debug_info.hpp"
#include "vboard/views/profile.hpp"

namespace emu {

struct Insight {
    Insight(const Image& image, DebugInfo debug)
        : info(std::move(debug)), coverage(image), profile(image, info) {
        observers.add(&coverage);
        observers.add(&profile);
    }
    Insight(const Insight&) = delete;
    Insight& operator=(const Insight&) = delete;

    DebugInfo info;
    Coverage coverage;
    Profile profile;
    Observers observers;  // the two, and any other the session's boots were given
};

}  // namespace emu
