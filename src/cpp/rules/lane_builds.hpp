// The builds of the scan kernel's lane loops (the lanes evaluator,
// lane_evaluator.hpp, and the figure pass, engine/lane_figures.hpp): each is
// compiled for the baseline processor (portable), for AVX2, and for AVX-512
// (AVX-512VL and DQ: the same four-double vectors, with 32 vector registers
// and mask registers, which spare the figure pass most of its spills and
// blends).  Every build gives the same bits.  The widest the processor runs
// is used, unless DURAVUZE_FORCE_LANES (read once per process) names one:
// "portable", "avx2" or "avx512".  Any other value, or a build the processor
// cannot run, makes the import of Duravuze._engine fail with ImportError
// (check_forced_lane_build); nothing falls back silently.
#pragma once

#include <Python.h>

#include <cstdlib>
#include <cstring>

namespace duravuze::signals {

enum class LaneBuild : int { Portable, Avx2, Avx512 };
inline constexpr const char* kLaneBuildNames[] = {"portable", "avx2", "avx512"};
inline constexpr int kLaneBuilds = 3;

inline bool lane_build_available(LaneBuild b) {
    if (b == LaneBuild::Portable) return true;
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                               __builtin_cpu_supports("avx512dq");
    return b == LaneBuild::Avx2 ? avx2 : avx512;
#else
    return false;
#endif
}

struct LaneBuildChoice {
    LaneBuild build = LaneBuild::Portable;
    bool honoured = true;  // false: DURAVUZE_FORCE_LANES asks for what this process cannot run
    int named = -1;        // the build it names, or -1
    char value[64] = {};   // its value (cut short), for the message

    static const LaneBuildChoice& get() {
        static const LaneBuildChoice choice = [] {
            LaneBuildChoice c;
            for (int b = kLaneBuilds - 1; b >= 0; --b)
                if (lane_build_available(LaneBuild(b))) {
                    c.build = LaneBuild(b);
                    break;
                }
            const char* env = std::getenv("DURAVUZE_FORCE_LANES");
            if (!env || !*env) return c;
            for (size_t k = 0; k + 1 < sizeof c.value && env[k]; ++k) c.value[k] = env[k];
            for (int b = 0; b < kLaneBuilds; ++b)
                if (std::strcmp(env, kLaneBuildNames[b]) == 0) c.named = b;
            c.honoured = c.named >= 0 && lane_build_available(LaneBuild(c.named));
            if (c.honoured) c.build = LaneBuild(c.named);
            return c;
        }();
        return choice;
    }
};

// False, with ImportError set, where DURAVUZE_FORCE_LANES cannot be honoured.
// Called by Duravuze._engine as it loads.
inline bool check_forced_lane_build() {
    const LaneBuildChoice& c = LaneBuildChoice::get();
    if (c.honoured) return true;
    if (c.named < 0)
        PyErr_Format(PyExc_ImportError, "DURAVUZE_FORCE_LANES='%s' names no build: use 'portable', 'avx2' or 'avx512'",
                     c.value);
    else
        PyErr_Format(PyExc_ImportError, "DURAVUZE_FORCE_LANES='%s': this processor (or build) cannot run it", c.value);
    return false;
}

}  // namespace duravuze::signals
