/*
 * Usage reporting: the facts of an ended call and the usage report.
 */
#include "mod_zelkor.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

/* How the SIP endpoint says the call ended, and which side that makes the releasing one. */
const struct {
    const char *disposition;
    OSPE_RELEASE release;
} osp_dispositions[] = {
    {"send_bye", OSPC_RELEASE_DESTINATION},
    {"recv_bye", OSPC_RELEASE_SOURCE},
    {"send_refuse", OSPC_RELEASE_INTERNAL},
    {"send_cancel", OSPC_RELEASE_SOURCE},
};

// A null disposition and an unlisted one give different answers: null yields
// OSPC_RELEASE_UNDEFINED, while text missing from the table yields OSPC_RELEASE_UNKNOWN. A new
// disposition needs only a new table row.
OSPE_RELEASE osp_get_release(const char *disposition) {
    if (disposition == nullptr) {
        return OSPC_RELEASE_UNDEFINED;
    }
    for (const auto &d : osp_dispositions) {
        // The whole word must match, but case does not matter, so "SEND_BYE" gives the same result
        // as "send_bye".
        if (strcasecmp(disposition, d.disposition) == 0) {
            return d.release;
        }
    }
    return OSPC_RELEASE_UNKNOWN;
}

/* An RTP counter: the leading decimal int of the text, or -1 when there is none, it does not fit
 * a 32-bit int or it is negative (no count of octets or packets is below 0, and -1 already means
 * "not given" to the report). */
int osp_get_counter(qorix_channel_t *channel, const char *name) {
    const char *text = osp_get_variable(channel, name);
    if (text == nullptr) {
        return -1;
    }
    int value = -1;
    // Zero passes the test and is kept as a real count. Only -1 makes osp_report_usage leave the
    // counter out, so the two must not be merged.
    return osp_parse_int(text, &value) && value >= 0 ? value : -1;
}

} // namespace

// Copies the address of the first "c=IN IP4 " line of the SDP into the caller's buffer. The buffer
// ends up terminated whenever it has room for at least one byte, and it holds an empty string when
// the SDP is null or has no such line, for instance when it carries only IPv6 addresses. A null
// buffer or a size of 0 writes nothing.
void osp_get_mediaip(const char *sdp, char *ip, qorix_size_t ipsize) {
    OSP_TRACE_START(__func__);
    static const char connection[] = "c=IN IP4 ";
    if (ip != nullptr && ipsize > 0) {
        ip[0] = '\0';
        const char *start = sdp != nullptr ? strstr(sdp, connection) : nullptr;
        if (start != nullptr) {
            start += sizeof(connection) - 1;
            const char *end = strchr(start, '\r');
            size_t len = end != nullptr ? static_cast<size_t>(end - start) : strlen(start);
            if (len > ipsize - 1) {
                len = ipsize - 1;
            }
            memcpy(ip, start, len);
            ip[len] = '\0';
            // A multicast address loses its TTL and count.
            if (char *slash = strchr(ip, '/')) {
                *slash = '\0';
            }
        }
    }
    OSP_TRACE("%s: ip: '%s'\n", __func__, ip != nullptr && ipsize > 0 ? ip : "");
    OSP_TRACE_END(__func__);
}

// Fills usage from the channel, its timetable and the last outbound profile. originator must not
// be null; originatee may be, when there was no outbound leg. The address and codec fields keep
// the pointers osp_get_variable returned rather than copies of the text, so usage must not be used
// once those variables are gone.
void osp_get_usage(qorix_channel_t *channel, const qorix_caller_profile_t *originator,
                   const qorix_caller_profile_t *originatee, osp_usage_t *usage) {
    OSP_TRACE_START(__func__);
    memset(usage, 0, sizeof(*usage));
    usage->release = OSPC_RELEASE_UNKNOWN;
    // Zero would be a valid count, so the counters need -1 after the memset to say that nothing
    // was measured.
    usage->rtpsrcrepoctets = -1;
    usage->rtpsrcreppackets = -1;

    // For any other protocol localip stays null and release stays OSPC_RELEASE_UNKNOWN.
    if (osp_get_protocol(originator->source) == OSPC_PROTNAME_SIP) {
        usage->localip = osp_get_variable(channel, "sip_local_network_addr");
        usage->release = osp_get_release(osp_get_variable(channel, "sip_hangup_disposition"));
    }
    OSP_TRACE("%s: localip: '%s'\n", __func__, osp_str(usage->localip));
    OSP_TRACE("%s: release: '%d'\n", __func__, usage->release);

    usage->cause = qorix_channel_get_cause_q850(channel);
    OSP_TRACE("%s: cause: '%d'\n", __func__, usage->cause);

    const qorix_channel_timetable_t *times = qorix_channel_get_timetable(channel);
    // An all-zero timetable stands in for a missing one, so the code below needs no null checks:
    // the times come out as 0 and the answered and progress blocks are skipped.
    qorix_channel_timetable_t none = {0, 0, 0, 0, nullptr};
    if (times == nullptr) {
        times = &none;
    }
    usage->start = times->created;
    OSP_TRACE("%s: start: '%ld'\n", __func__, static_cast<long>(usage->start));

    const qorix_channel_timetable_t *outbound = nullptr;
    if (originatee != nullptr) {
        // The current timetable of the outbound leg is preferred, and old_times serves only when
        // there is none. Both may be null, which leaves outbound null.
        outbound = originatee->times != nullptr ? originatee->times : originatee->old_times;
    }
    // Without an outbound timetable the provider's start falls back to the call's own start, which
    // makes ppdd equal to pdd further down.
    usage->pstart = outbound != nullptr ? outbound->created : usage->start;

    usage->alert = times->progress;
    OSP_TRACE("%s: alert: '%ld'\n", __func__, static_cast<long>(usage->alert));
    usage->connect = times->answered;
    OSP_TRACE("%s: connect: '%ld'\n", __func__, static_cast<long>(usage->connect));
    usage->end = times->hungup;
    OSP_TRACE("%s: end: '%ld'\n", __func__, static_cast<long>(usage->end));

    // Zero means never answered. The subtraction would then give the raw hangup timestamp as a
    // duration, so duration is left at 0.
    if (times->answered != 0) {
        usage->duration = times->hungup - times->answered;
        OSP_TRACE("%s: duration: '%ld'\n", __func__, static_cast<long>(usage->duration));
    }
    if (times->progress != 0) {
        usage->pdd = times->progress - usage->start;
        OSP_TRACE("%s: pdd: '%ld'\n", __func__, static_cast<long>(usage->pdd));
        // Times are in microseconds. If the last leg was created at 20 s but the caller heard
        // progress at 15 s, subtracting pstart would give -5 s. With that leg's own progress at 23
        // s, ppdd becomes 3 s instead.
        if (outbound != nullptr && times->progress < usage->pstart) {
            // The caller heard ringing from an earlier leg, before the last one was made: the
            // last leg's own delay is the provider's, and 0 when it never rang.
            usage->ppdd =
                outbound->progress > outbound->created ? outbound->progress - outbound->created : 0;
        } else {
            // The usual case: a call created at 10 s, its outbound leg at 12 s and progress at 15
            // s give a pdd of 5 s and a ppdd of 3 s.
            usage->ppdd = times->progress - usage->pstart;
        }
        OSP_TRACE("%s: ppdd: '%ld'\n", __func__, static_cast<long>(usage->ppdd));
    }

    // Media facts are gathered only for answered calls. Otherwise the addresses stay empty, the
    // codecs null and the counters -1, and osp_report_usage skips each of these.
    if (times->answered != 0) {
        osp_get_mediaip(osp_get_variable(channel, "qorix_r_sdp"), usage->srcmediaip,
                        sizeof(usage->srcmediaip));
        OSP_TRACE("%s: srcmediaip: '%s'\n", __func__, usage->srcmediaip);
        osp_get_mediaip(osp_get_variable(channel, "qorix_m_sdp"), usage->destmediaip,
                        sizeof(usage->destmediaip));
        OSP_TRACE("%s: destmediaip: '%s'\n", __func__, usage->destmediaip);
        usage->srccodec = osp_get_variable(channel, "write_codec");
        OSP_TRACE("%s: srccodec: '%s'\n", __func__, osp_str(usage->srccodec));
        usage->destcodec = osp_get_variable(channel, "read_codec");
        OSP_TRACE("%s: destcodec: '%s'\n", __func__, osp_str(usage->destcodec));
        usage->rtpsrcrepoctets = osp_get_counter(channel, "rtp_audio_in_media_bytes");
        OSP_TRACE("%s: rtpsrcrepoctets: '%d'\n", __func__, usage->rtpsrcrepoctets);
        usage->rtpsrcreppackets = osp_get_counter(channel, "rtp_audio_in_media_packet_count");
        OSP_TRACE("%s: rtpsrcreppackets: '%d'\n", __func__, usage->rtpsrcreppackets);
    }
    OSP_TRACE_END(__func__);
}

extern "C" qorix_status_t osp_on_reporting(qorix_core_session_t *session) noexcept {
    OSP_TRACE_START(__func__);
    qorix_status_t status = QORIX_STATUS_FALSE;
    qorix_channel_t *channel = nullptr;
    qorix_caller_profile_t *originator = nullptr;
    osp_call_t call;
    if (!call.admitted()) {
        OSP_LOG_CALL(QORIX_LOG_CRIT, 0, "%s: %s\n", __func__, "OSP application unavailable");
    } else if ((channel = qorix_core_session_get_channel(session)) == nullptr) {
        OSP_LOG_CALL(QORIX_LOG_CRIT, 0, "%s: %s\n", __func__, "Failed to find channel");
    } else if ((originator = qorix_channel_get_caller_profile(channel)) == nullptr) {
        OSP_LOG_CALL(QORIX_LOG_CRIT, 0, "%s: %s\n", __func__, "Failed to find profile");
    } else if (qorix_channel_direction(channel) != QORIX_CALL_DIRECTION_INBOUND) {
        OSP_TRACE_STEP(__func__, "B-leg");
    } else {
        OSP_TRACE_STEP(__func__, "A-leg");
        status = osp_do_report(channel, originator,
                               qorix_channel_get_originatee_caller_profile(channel));
    }
    OSP_TRACE_END(__func__);
    return status;
}

// Ends the transaction kept for the channel. When none is found there is nothing to do and the
// result is still success; when one is found, both branches delete it exactly once, here or inside
// osp_report_usage.
qorix_status_t osp_do_report(qorix_channel_t *channel, const qorix_caller_profile_t *originator,
                             const qorix_caller_profile_t *originatee) {
    OSP_TRACE_START(__func__);
    osp_results_t results;
    qorix_status_t status = QORIX_STATUS_SUCCESS;
    if (osp_get_transaction(channel, QORIX_TRUE, &results) == QORIX_STATUS_SUCCESS) {
        if (results.total == 0) {
            // Nothing was authorised, so there is no usage to report; the transaction is
            // deleted all the same, or every such call would keep one alive in the toolkit.
            OSP_TRACE_STEP(__func__, "Do not report usage");
            OSPPTransactionDelete(results.transaction);
        } else {
            osp_usage_t usage;
            osp_get_usage(channel, originator, originatee, &usage);
            osp_log_usageind(&results, &usage);
            status = osp_report_usage(&results, &usage);
        }
    }
    OSP_TRACE_END(__func__);
    return status;
}

namespace {

/* A cause the routing applications left wins over the channel's own hangup cause. */
qorix_call_cause_t osp_reported_cause(const osp_results_t *results, const osp_usage_t *usage) {
    // QORIX_CAUSE_NONE marks that no cause was left. The log line and the report both call this
    // function, so they show the same cause.
    return results->cause != QORIX_CAUSE_NONE ? results->cause : usage->cause;
}

} // namespace

void osp_log_usageind(const osp_results_t *results, const osp_usage_t *usage) {
    OSP_TRACE_START(__func__);
    OSP_LOG_CALL(
        osp_global.loglevel, 0,
        "%s: UsageInd: destcount '%d/%d' transid '%lu' cause '%d' release '%d' times "
        "'%ld/%ld/%ld/%ld/%ld' duration '%ld' pdd '%ld/%ld' mediaip '%s/%s' codec '%s/%s' "
        "rtpctets '%d' rtppackets '%d'\n",
        __func__, results->count, results->total, static_cast<unsigned long>(results->transid),
        osp_reported_cause(results, usage), usage->release,
        static_cast<long>(usage->start / 1000000), static_cast<long>(usage->pstart / 1000000),
        static_cast<long>(usage->alert / 1000000), static_cast<long>(usage->connect / 1000000),
        static_cast<long>(usage->end / 1000000), static_cast<long>(usage->duration / 1000000),
        static_cast<long>(usage->pdd / 1000), static_cast<long>(usage->ppdd / 1000),
        usage->srcmediaip, usage->destmediaip, osp_str(usage->srccodec), osp_str(usage->destcodec),
        usage->rtpsrcrepoctets, usage->rtpsrcreppackets);
    OSP_TRACE_END(__func__);
}

qorix_status_t osp_report_usage(const osp_results_t *results, const osp_usage_t *usage) {
    OSP_TRACE_START(__func__);
    OSPTTRANHANDLE transaction = results->transaction;
    unsigned detaillogsize = 0;

    OSPPTransactionSetRoleInfo(transaction, OSPC_RSTATE_STOP, OSPC_RFORMAT_OSP, OSPC_RVENDOR_QORIX);
    OSPPTransactionRecordFailure(transaction, osp_reported_cause(results, usage));
    OSPPTransactionSetProviderPDD(transaction, static_cast<int>(usage->ppdd / 1000));
    if (!osp_empty(usage->srcmediaip)) {
        OSPPTransactionSetSrcAudioAddr(transaction, usage->srcmediaip);
    }
    if (!osp_empty(usage->destmediaip)) {
        OSPPTransactionSetDestAudioAddr(transaction, usage->destmediaip);
    }
    OSPPTransactionSetProxyIngressAddr(transaction, usage->localip);
    OSPPTransactionSetProxyEgressAddr(transaction, usage->localip);
    osp_profile_t *profile = nullptr;
    if (osp_find_profile(results->profile, &profile) == QORIX_STATUS_SUCCESS) {
        OSPPTransactionSetCDRProxy(transaction, profile->deviceip, "qorix", nullptr);
    }
    if (!osp_empty(usage->srccodec)) {
        OSPPTransactionSetCodec(transaction, OSPC_CODEC_SOURCE, usage->srccodec);
    }
    if (!osp_empty(usage->destcodec)) {
        OSPPTransactionSetCodec(transaction, OSPC_CODEC_DESTINATION, usage->destcodec);
    }
    if (usage->rtpsrcrepoctets != -1) {
        OSPPTransactionSetOctets(transaction, OSPC_SMETRIC_RTP, OSPC_SDIR_SRCREP,
                                 usage->rtpsrcrepoctets);
    }
    if (usage->rtpsrcreppackets != -1) {
        OSPPTransactionSetPackets(transaction, OSPC_SMETRIC_RTP, OSPC_SDIR_SRCREP,
                                  usage->rtpsrcreppackets);
    }

    OSP_TRACE_STEP(__func__, "ReportUsage");
    int error = OSPPTransactionReportUsage(
        transaction, usage->duration / 1000000, usage->start / 1000000, usage->end / 1000000,
        usage->alert / 1000000, usage->connect / 1000000, usage->alert != 0, usage->pdd / 1000,
        usage->release, nullptr, -1, -1, -1, -1, &detaillogsize, nullptr);
    qorix_status_t status = QORIX_STATUS_SUCCESS;
    if (error != OSPC_ERR_NO_ERROR) {
        OSP_LOG_CALL(QORIX_LOG_ERROR, osp_log_kind(error),
                     "%s: Failed to report usage, error '%d'\n", __func__, error);
        status = QORIX_STATUS_FALSE;
    }
    OSPPTransactionDelete(transaction);
    OSP_TRACE_END(__func__);
    return status;
}
