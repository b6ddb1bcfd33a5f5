// The floating-point mode model code runs in. A model library is compiled for
// the IEEE default: round to nearest, every exception masked, subnormal
// numbers kept as results and read as they are. A host thread may run in
// another mode (XLA's CPU threads flush subnormals to zero and treat
// subnormal inputs as zero), and a pool worker may run in yet another, so a
// device would compute differently depending on which thread took it. Every
// piece of core work that calls into a model library holds one
// ModelFloatMode for its whole length: the mode is set once per piece, never
// per device.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#elif !defined(__aarch64__)
#include <cfenv>
#endif

namespace corvel {

// Sets the calling thread's floating-point mode to the IEEE default for its
// lifetime and gives the thread its own mode back at the end. When the thread
// already runs in the default mode it only reads the control registers.
class ModelFloatMode {
public:
    ModelFloatMode() noexcept { enter(); }
    ~ModelFloatMode() { leave(); }
    ModelFloatMode(const ModelFloatMode&) = delete;
    ModelFloatMode& operator=(const ModelFloatMode&) = delete;

private:
#if defined(__x86_64__)
    // MXCSR: bits 0-5 are the sticky exception flags, 6 denormals-are-zero,
    // 7-12 the exception masks, 13-14 the rounding mode, 15 flush-to-zero.
    // The default masks every exception and rounds to nearest.
    static constexpr unsigned kCsrFlags = 0x3F;
    static constexpr unsigned kCsrDefault = 0x1F80;
    static_assert((kCsrDefault & (_MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON)) == 0);
    // The x87 control word (long double arithmetic, and some libm paths):
    // every exception masked, 64-bit precision, round to nearest.
    static constexpr uint16_t kX87Default = 0x037F;

    void enter() noexcept {
        csr_ = _mm_getcsr();
        __asm__ __volatile__("fnstcw %0" : "=m"(x87_));
        if ((csr_ & ~kCsrFlags) != kCsrDefault) _mm_setcsr(kCsrDefault | (csr_ & kCsrFlags));
        if (x87_ != kX87Default) {
            const uint16_t standard = kX87Default;
            __asm__ __volatile__("fldcw %0" : : "m"(standard));
        }
    }
    void leave() noexcept {
        // The caller's whole register comes back, its exception flags included.
        if ((csr_ & ~kCsrFlags) != kCsrDefault) _mm_setcsr(csr_);
        if (x87_ != kX87Default) __asm__ __volatile__("fldcw %0" : : "m"(x87_));
    }

    unsigned csr_ = 0;
    uint16_t x87_ = 0;
#elif defined(__aarch64__)
    // FPCR: the trap enables (bits 8-12 and 15), FZ16 (19), the rounding mode
    // (22-23), flush-to-zero (24) and default-NaN (25) are all clear by default.
    static constexpr uint64_t kModeBits = 0x1F00 | (1u << 15) | (1u << 19) | (3u << 22) |
                                          (1u << 24) | (1u << 25);

    void enter() noexcept {
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr_));
        if ((fpcr_ & kModeBits) != 0) {
            const uint64_t standard = fpcr_ & ~kModeBits;
            __asm__ __volatile__("msr fpcr, %0" : : "r"(standard));
        }
    }
    void leave() noexcept {
        if ((fpcr_ & kModeBits) != 0) __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr_));
    }

    uint64_t fpcr_ = 0;
#else
    // Elsewhere only what <cfenv> reaches: the rounding mode and the
    // exception state of the default environment.
    void enter() noexcept {
        saved_ = std::fegetenv(&env_) == 0;
        if (saved_) std::fesetenv(FE_DFL_ENV);
    }
    void leave() noexcept {
        if (saved_) std::fesetenv(&env_);
    }

    std::fenv_t env_{};
    bool saved_ = false;
#endif
};

}  // namespace corvel
