/*
 * Routing: the dialplan applications osplookup and ospnext and everything between the inbound
 * call and the dial string.
 */
#include "mod_zelkor.h"

const char *osp_get_protocolname(OSPE_PROTOCOL_NAME protocol) {
    OSP_TRACE_START(__func__);
    const char *name;
    switch (protocol) {
    case OSPC_PROTNAME_UNKNOWN:
        name = "unknown";
        break;
    case OSPC_PROTNAME_UNDEFINED:
        name = "undefined";
        break;
    case OSPC_PROTNAME_SIP:
        name = "sip";
        break;
    case OSPC_PROTNAME_Q931:
        name = "h323";
        break;
    case OSPC_PROTNAME_IAX:
        name = "iax";
        break;
    case OSPC_PROTNAME_SKYPE:
        name = "skype";
        break;
    default:
        name = "unsupported";
        break;
    }
    OSP_TRACE("%s: Protocol %d: '%s'\n", __func__, protocol, name);
    OSP_TRACE_END(__func__);
    return name;
}

extern "C" void osp_lookup_function(qorix_core_session_t *, const char *) noexcept {
    OSP_TRACE_START(__func__);
    if (osp_is_shutdown()) {
        OSP_LOG(QORIX_LOG_WARNING, "%s: %s\n", __func__, "OSP application unavailable");
    }
    OSP_TRACE_END(__func__);
}

extern "C" void osp_next_function(qorix_core_session_t *, const char *) noexcept {
    OSP_TRACE_START(__func__);
    if (osp_is_shutdown()) {
        OSP_LOG(QORIX_LOG_WARNING, "%s: %s\n", __func__, "OSP application unavailable");
    }
    OSP_TRACE_END(__func__);
}
