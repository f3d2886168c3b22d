// The module's heap use during a call: its own code allocates nothing, since its buffers are on
// the stack and its copies in the call's pool, and the call's pool goes when the call ends.
//
// What counts is what the module's code allocates itself. The host and the toolkit allocate on
// the call's behalf (channel variables, pool blocks, transactions), and that is theirs to
// account for: this executable links the module's objects with the allocation functions wrapped
// (module_heap.h), so only references from those objects are counted, and the module's imports
// are checked to hold no other way to the heap.
#include <cstdio>
#include <set>

#include "module_heap.h"
#include "routing_fixture.h"

namespace {

const std::string kBuild = ZELKOR_BUILD_DIR;

class CallMemory : public RoutingTest {};

TEST_F(CallMemory, TheModuleAllocatesNothingDuringACall) {
    // Traces on, so that every one of them is formatted too.
    load_with(std::string(kAllEndpoints) + R"(<param name="debug-info" value="yes"/>)");
    const size_t sessions = qorix_core_session_count();
    const int records = osptk_test_usage_records_written();
    {
        TestCall call;
        call.set("sip_local_network_addr", "10.0.0.1:5060")
            .set("sip_hangup_disposition", "send_bye")
            .set("qorix_r_sdp", "v=0\r\nc=IN IP4 192.0.2.1\r\n")
            .set("qorix_m_sdp", "v=0\r\nc=IN IP4 192.0.2.10\r\n")
            .set("write_codec", "PCMU")
            .set("read_codec", "PCMA")
            .set("rtp_audio_in_media_bytes", "12345")
            .set("rtp_audio_in_media_packet_count", "100")
            .set("osp_custom_info_1", "c1");
        const qorix_time_t start = 1766268000000000;
        *call.profile->times = {start, start + 2000000, start + 3000000, start + 64500000, nullptr};
        qorix_channel_set_cause_q850(call.channel, QORIX_CAUSE_NORMAL_CLEARING);
        qorix_memory_pool_t *pool = qorix_core_session_get_pool(call.session);
        const size_t pool_before = qorix_pool_used(pool);

        struct Step {
            const char *name;
            size_t allocations;
        };
        std::vector<Step> steps;
        auto measure = [&steps](const char *name, auto &&run) {
            ModuleHeapCount count;
            run();
            steps.push_back({name, count.allocations()});
        };
        measure("osplookup", [&] { osp_lookup_function(call.session, "default"); });
        ASSERT_EQ(call.get("osp_lookup_status"), "0");
        call.set("last_bridge_hangup_cause", "USER_BUSY");
        measure("ospnext", [&] { osp_next_function(call.session, ""); });
        ASSERT_EQ(call.get("osp_next_status"), "0");
        measure("the report", [&] { EXPECT_EQ(osp_on_reporting(call.session), 0); });
        EXPECT_EQ(osptk_test_usage_records_written(), records + 1);

        for (const Step &s : steps) {
            EXPECT_EQ(s.allocations, 0u) << s.name;
            std::cout << s.name << ": " << s.allocations << " allocations by the module\n";
        }
        // The copies the module asked for went to the call's pool.
        EXPECT_GT(qorix_pool_used(pool), pool_before);
        std::cout << "call pool: " << qorix_pool_used(pool) - pool_before
                  << " bytes taken during the call\n";
    }
    // The call has ended: its session, and the pool with it, are gone (the asan preset's leak
    // checker sees that the pool's blocks were freed).
    EXPECT_EQ(qorix_core_session_count(), sessions);
    EXPECT_EQ(osptk_live_transactions(), 0);
}

// The counter sees the module's own allocations: the status command copies its argument onto
// the heap.
TEST_F(CallMemory, TheCounterSeesTheModulesOwnAllocations) {
    qorix_stream_handle_t stream;
    qorix_stream_init(&stream);
    size_t allocations;
    {
        ModuleHeapCount count;
        osp_cli_function("status", nullptr, &stream);
        allocations = count.allocations();
    }
    // The stream grows in the host, which is not counted.
    EXPECT_NE(std::string(qorix_stream_text(&stream)).find("Profile: default"), std::string::npos);
    qorix_stream_free(&stream);
    EXPECT_EQ(allocations, 1u);
}

// Every function the module imports is the host's, the toolkit's, one of the wrapped allocation
// functions, or one known not to allocate: the count above cannot miss an allocation.
TEST(ModuleImports, NoWayToTheHeapGoesUncounted) {
    const std::set<std::string> no_heap = {
        // C library.
        "__errno_location", "__isoc99_sscanf", "free", "inet_pton", "memcpy", "memset", "nanosleep",
        "pthread_self", "stat", "strcasecmp", "strchr", "strcmp", "strcspn", "strlen",
        "strncasecmp", "strstr", "strtok_r", "strtol",
        // The collapsing of repeated lines (osp_log.cpp): its clock, its table's lock, and the
        // formatting of a line into a buffer on the stack.
        "clock_gettime", "pthread_mutex_lock", "pthread_mutex_unlock", "vsnprintf",
        // The C++ runtime and the loader.
        "__cxa_finalize", "__gmon_start__", "__gxx_personality_v0", "_ITM_deregisterTMCloneTable",
        "_ITM_registerTMCloneTable", "__stack_chk_fail", "_Unwind_Resume"};
    const std::set<std::string> wrapped(kModuleHeapWrapped,
                                        kModuleHeapWrapped + kModuleHeapWrappedCount);
    FILE *p = popen(("nm -D --undefined-only '" + kBuild + "/mod/mod_zelkor.so'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> unknown;
    size_t imports = 0;
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::string name = line;
        name = name.substr(name.find_last_of(' ') + 1);
        name = name.substr(0, name.find_first_of("@\n"));
        imports++;
        // The toolkit's extensions the module calls: at unload, for `osp check` and for the
        // console's health.
        bool platform = name.rfind("qorix_", 0) == 0 || name.rfind("OSPP", 0) == 0 ||
                        name == "osptk_abandon_exchanges" || name == "osptk_check_provider" ||
                        name == "osptk_service_points" || name == "osptk_drain_service_point" ||
                        name == "osptk_spool_issuers" || name == "osptk_spool_orphans";
        // A sanitizer build's own hooks.
        bool sanitizer = name.rfind("__asan_", 0) == 0 || name.rfind("__ubsan_", 0) == 0 ||
                         name.rfind("__tsan_", 0) == 0 || name.rfind("__sanitizer_", 0) == 0;
        if (!platform && !sanitizer && wrapped.count(name) == 0 && no_heap.count(name) == 0) {
            unknown.push_back(name);
        }
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_GT(imports, 0u);
    EXPECT_EQ(unknown, std::vector<std::string>{});
}

} // namespace
