// Every test program keeps the toolkit's usage spools in a folder of its own run, never in the
// user's: OSPTK_SPOOL_DIR points there (programs it starts inherit it), and the folder goes at
// exit. A test that looks at a spool sets its own folder.
#include <cstdlib>
#include <filesystem>

#include "scratch_dir.h"

namespace {

struct SpoolFolder {
    SpoolFolder() : dir("zelkor-spool") { setenv("OSPTK_SPOOL_DIR", dir.path().c_str(), 1); }
    ScratchDir dir;
};

const SpoolFolder g_spool_folder;

} // namespace
