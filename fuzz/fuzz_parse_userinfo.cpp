// osp_parse_userinfo on any text, with output buffers of any size, each possibly NULL.
#include "fuzz_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zelkor_fuzz::Bytes in(data, size);
    // A value of 0x18 passes null for both the text and npdi, with traces off.
    uint8_t flags = in.byte();
    zelkor_fuzz::module_traces((flags & 0x80) != 0);
    zelkor_fuzz::OutBuffer user(in.size(), (flags & 1) != 0);
    zelkor_fuzz::OutBuffer rn(in.size(), (flags & 2) != 0);
    zelkor_fuzz::OutBuffer cic(in.size(), (flags & 4) != 0);
    // Starts outside 0 and 1, so a call that leaves it unwritten aborts below, even when the text
    // was null.
    int npdi = -1;
    std::string text = in.rest();
    osp_parse_userinfo((flags & 8) != 0 ? nullptr : text.c_str(), user.data(), user.size(),
                       rn.data(), rn.size(), cic.data(), cic.size(),
                       (flags & 16) != 0 ? nullptr : &npdi);
    user.check();
    rn.check();
    cic.check();
    // Skipped when npdi was withheld, since it then still holds -1.
    if ((flags & 16) == 0 && npdi != 0 && npdi != 1) {
        abort();
    }
    return 0;
}
