// How often each fast path was taken, in a build made to count them.
//
// Holds: the list of fast paths and hit(). May touch: standard C++ only.
// A build configured with -DKELVO_COUNT_HITS=ON (the debug preset) counts
// every time a remembered answer is used instead of the full lookup, and
// writes the counts, one "path count" line each, to the file named by the
// environment variable KELVO_HITS_FILE when the interpreter exits; tests use
// it to show that each fast path is really taken once warm. In other builds
// hit() is empty.
#pragma once

#ifndef KELVO_COUNT_HITS
#define KELVO_COUNT_HITS 0
#endif

#define KELVO_FAST_PATHS(X)                                                    \
    X(global) X(module_attribute) X(instance_load) X(instance_store)          \
    X(property) X(getset) X(method) X(isinstance) X(class_call)              \
    X(binding_this) X(binding_direct)

namespace kelvo::hits {

enum Path {
#define KELVO_PATH_ENUM(p) p,
    KELVO_FAST_PATHS(KELVO_PATH_ENUM)
#undef KELVO_PATH_ENUM
    count
};

#if KELVO_COUNT_HITS
extern unsigned long long taken[count];
/// Arranges for the counts to be written at exit (speed/hits.cpp).
void report_at_exit() noexcept;
/// Counts one use of a remembered answer on `path`.
inline void hit(Path path) noexcept { ++taken[path]; }
#else
inline void report_at_exit() noexcept {}
inline void hit(Path) noexcept {}
#endif

}  // namespace kelvo::hits
