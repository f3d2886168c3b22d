// osp_get_mediaip on any SDP text, with an output buffer of any size, possibly NULL.
#include "fuzz_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zelkor_fuzz::Bytes in(data, size);
    uint8_t flags = in.byte();
    zelkor_fuzz::module_traces((flags & 0x80) != 0);
    zelkor_fuzz::OutBuffer ip(in.size(), (flags & 1) != 0);
    std::string sdp = in.rest();
    osp_get_mediaip((flags & 2) != 0 ? nullptr : sdp.c_str(), ip.data(), ip.size());
    ip.check();
    return 0;
}
