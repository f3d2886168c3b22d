// The address and header helpers touch no heap. This executable replaces malloc and its kin
// (alloc_counter.cpp), so sanitizer builds leave it out.
#include "alloc_counter.h"
#include "module_fixture.h"

namespace {

class Helpers : public ModuleTest {};

TEST_F(Helpers, NoneAllocates) {
    write_conf(R"(<settings><param name="debug-info" value="yes"/></settings>)");
    ASSERT_EQ(osp_load_config(pool_), QORIX_STATUS_SUCCESS);
    qorix_log_set_level(QORIX_LOG_CONSOLE); // traces formatted by the module, dropped by the host
    char out[512], rn[512], cic[512];
    int npdi;
    AllocationCount count;
    osp_get_protocol("mod_lirrel");
    osp_get_protocolname(OSPC_PROTNAME_IAX);
    osp_parse_userinfo("+15551230000;rn=+15559870000;cic=0288;npdi", out, 512, rn, 512, cic, 512,
                       &npdi);
    osp_parse_header_user("<sip:+15551230000@10.0.0.1:5060>", out, 512);
    osp_parse_header_host("<sip:+15551230000@10.0.0.1:5060;user=phone>", out, 512);
    osp_convert_inout("10.0.0.1:5060", out, 512);
    osp_convert_outin("[10.0.0.1]:5060", out, 512);
    EXPECT_EQ(count.allocations(), 0u);
}

} // namespace
