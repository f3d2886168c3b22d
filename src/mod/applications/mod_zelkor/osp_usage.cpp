/*
 * Usage reporting: the facts of an ended call and the usage report.
 */
#include "mod_zelkor.h"

extern "C" qorix_status_t osp_on_reporting(qorix_core_session_t *) noexcept {
    OSP_TRACE_START(__func__);
    qorix_status_t status = QORIX_STATUS_SUCCESS;
    if (osp_is_shutdown()) {
        OSP_LOG(QORIX_LOG_CRIT, "%s: %s\n", __func__, "OSP application unavailable");
        status = QORIX_STATUS_FALSE;
    }
    OSP_TRACE_END(__func__);
    return status;
}
