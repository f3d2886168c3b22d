// osp.conf from any bytes: the module reads it as at load (osp_load_config), makes its
// providers from it (osp_init_osptk, key material and route tables included), shows it with
// "osp status" and cleans up, as a load and unload would.
#include "console.h"
#include "fuzz_module.h"
#include "pool.h"
#include "xml_config.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelkor_fuzz::quiet_log();
    qorix_xml_set_conf_dir(zelkor_fuzz::scratch_dir().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zelkor_fuzz::write_file(zelkor_fuzz::scratch_dir() + "/osp.conf", data, size);

    // What the host gives a module it maps afresh.
    memset(&osp_global, 0, sizeof(osp_global));
    osp_keys = osp_keys_t{};
    osp_profiles = nullptr;
    qorix_memory_pool_t *pool = qorix_pool_create();
    if (osp_load_config(pool) == QORIX_STATUS_SUCCESS) {
        osp_init_osptk();
        qorix_stream_handle_t stream;
        qorix_stream_init(&stream);
        osp_cli_function("status", nullptr, &stream);
        qorix_stream_free(&stream);
        osp_cleanup_osptk();
    }
    qorix_pool_destroy(pool);
    return 0;
}
