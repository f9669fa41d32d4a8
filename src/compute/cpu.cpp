/*
 * Chooses the vector path at run time: AVX2 only on x86 processors that report AVX2, BMI2 and
 * PCLMUL, and the baseline otherwise.
 */
#include "compute/cpu.hpp"

namespace cirsharp {

namespace {

Simd detect() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("pclmul"))
        return Simd::avx2;
#endif
    return Simd::baseline;
}

}  // namespace

Simd best_simd() {
    // Detected once, since a function-local static is initialised exactly once, even across
    // threads.
    static const Simd best = detect();
    return best;
}

std::vector<Simd> available_simd() {
    std::vector<Simd> paths = {Simd::baseline};
    if (best_simd() == Simd::avx2) paths.push_back(Simd::avx2);
    return paths;
}

const char* name_of(Simd simd) {
    return simd == Simd::avx2 ? "avx2" : "baseline";
}

}  // namespace cirsharp
