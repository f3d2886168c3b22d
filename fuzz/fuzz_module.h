// For the targets that call the module's own functions: its traces on or off per input.
#ifndef ZELKOR_FUZZ_MODULE_H
#define ZELKOR_FUZZ_MODULE_H

#include "fuzz_support.h"
#include "mod_zelkor.h"

namespace zelkor_fuzz {

// With debug-info on, every step's trace prints the buffers just written, so a text left
// unterminated is read there too.
inline void module_traces(bool on) {
    static const bool once = (quiet_log(), true);
    (void)once;
    osp_global.debug = on ? QORIX_TRUE : QORIX_FALSE;
    osp_global.loglevel = QORIX_LOG_DEBUG;
}

} // namespace zelkor_fuzz

#endif
