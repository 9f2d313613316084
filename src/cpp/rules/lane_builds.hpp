// The builds of the scan kernel's lane loops (the lanes evaluator,
// lane_evaluator.hpp, and the figure pass, engine/lane_figures.hpp): each is
// compiled for the baseline processor (portable), for AVX2, and for AVX-512
// (AVX-512VL and DQ: the same four-double vectors, with 32 vector registers
// and mask registers; the figure pass measured 17 % faster than in the AVX2
// build).  Every build gives the same bits.  The widest the processor runs
// is used, unless DURAVUZE_FORCE_LANES (read once per process) names one:
// "portable", "avx2" or "avx512".  Any other value, or a build the processor
// cannot run, makes the import of Duravuze._engine fail with ImportError
// (check_forced_lane_build); nothing falls back silently.
#pragma once

#include "rules/build_choice.hpp"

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

inline bool lane_build_runs(int b) { return lane_build_available(LaneBuild(b)); }
inline constexpr Builds kLaneBuildSet = {"DURAVUZE_FORCE_LANES", "lane build", kLaneBuildNames, kLaneBuilds,
                                         &lane_build_runs};

using LaneBuildChoice = ChosenBuild<LaneBuild, kLaneBuildSet>;

// False, with ImportError set, where DURAVUZE_FORCE_LANES cannot be honoured.
// Called by Duravuze._engine as it loads.
inline bool check_forced_lane_build() { return LaneBuildChoice::check(); }

}  // namespace duravuze::signals
