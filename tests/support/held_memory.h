// The most bytes held at once while a step runs, counted with the address sanitizer's
// allocation hooks: for the fuzz targets and tests that bound a reader's memory by its input.
// Without the sanitizer nothing is counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define SPINDLE_COUNTS_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPINDLE_COUNTS_MEMORY 1
#endif
#endif

#ifdef SPINDLE_COUNTS_MEMORY
// The sanitizer run-time's hook interface (its header does not come with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            size_t),
                                                         void (*freeHook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* pointer);

namespace held_memory {
inline std::atomic<bool> counting{false};
inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> peak{0};

inline void countMalloc(const volatile void*, size_t size) {
    if (!counting)
        return;
    int64_t now = live += int64_t(size);
    int64_t high = peak.load();
    while (now > high && !peak.compare_exchange_weak(high, now)) {
    }
}
inline void countFree(const volatile void* pointer) {
    if (counting)
        live -= int64_t(__sanitizer_get_allocated_size(pointer));
}
} // namespace held_memory
#endif

// Whether peakMemoryOf counts.
constexpr bool heldMemoryCounted() {
#ifdef SPINDLE_COUNTS_MEMORY
    return true;
#else
    return false;
#endif
}

// The most bytes held at once while `step` runs, from none; -1 where it cannot be counted.
template <typename Step>
int64_t peakMemoryOf(Step step) {
#ifdef SPINDLE_COUNTS_MEMORY
    // Hooks are installed once: the run-time keeps each one installed.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(
                                      held_memory::countMalloc, held_memory::countFree) != 0;
    (void)installed;
    held_memory::live = 0;
    held_memory::peak = 0;
    held_memory::counting = true;
    step();
    held_memory::counting = false;
    return held_memory::peak.load();
#else
    step();
    return -1;
#endif
}
