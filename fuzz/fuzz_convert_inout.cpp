// osp_convert_inout on any text, with an output buffer of any size (the size is an int here,
// so negative ones too), possibly NULL.
#include "fuzz_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zelkor_fuzz::Bytes in(data, size);
    uint8_t flags = in.byte();
    zelkor_fuzz::module_traces((flags & 0x80) != 0);
    // A negative size claims no room at all: the helper must write nothing.
    const bool negative = (flags & 4) != 0;
    const size_t asked = in.size();
    zelkor_fuzz::OutBuffer dest(negative ? 0 : asked, (flags & 1) != 0);
    const int destsize = negative ? -static_cast<int>(asked) - 1 : static_cast<int>(asked);
    std::string text = in.rest();
    osp_convert_inout((flags & 2) != 0 ? nullptr : text.c_str(), dest.data(), destsize);
    dest.check();
    return 0;
}
