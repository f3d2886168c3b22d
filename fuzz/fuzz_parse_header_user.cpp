// osp_parse_header_user on any text, with an output buffer of any size, possibly NULL.
#include "fuzz_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zelkor_fuzz::Bytes in(data, size);
    uint8_t flags = in.byte();
    zelkor_fuzz::module_traces((flags & 0x80) != 0);
    zelkor_fuzz::OutBuffer user(in.size(), (flags & 1) != 0);
    std::string text = in.rest();
    osp_parse_header_user((flags & 2) != 0 ? nullptr : text.c_str(), user.data(), user.size());
    user.check();
    return 0;
}
