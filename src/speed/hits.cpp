// The counters of speed/hits.h and their report at exit.
//
// Holds: the counts. May touch: Python.h for Py_AtExit, the C library.
#include <Python.h>

#include <cstdio>
#include <cstdlib>

#include "speed/hits.h"

#if KELVO_COUNT_HITS

namespace kelvo::hits {

unsigned long long taken[count] = {};

namespace {

const char* const names[count] = {
#define KELVO_PATH_NAME(p) #p,
    KELVO_FAST_PATHS(KELVO_PATH_NAME)
#undef KELVO_PATH_NAME
};

void write_report() {
    const char* path = std::getenv("KELVO_HITS_FILE");
    if (path == nullptr || *path == '\0') {
        return;
    }
    if (std::FILE* out = std::fopen(path, "w")) {
        for (int i = 0; i < count; i++) {
            std::fprintf(out, "%s %llu\n", names[i], taken[i]);
        }
        std::fclose(out);
    }
}

}  // namespace

void report_at_exit() noexcept {
    static bool registered = false;
    if (!registered) {
        registered = Py_AtExit(write_report) == 0;
    }
}

}  // namespace kelvo::hits

#endif
