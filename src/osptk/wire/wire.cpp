// The OSP messages as XML (docs/wire.md): each message record written with the writer and read
// back through the reader, naming things only through the tables of wire_names.h.
#include "wire/wire.h"

#include <charconv>
#include <string>
#include <utility>

#include "scope_exit.h"
#include "wire/wire_reader.h"
#include "wire/wire_writer.h"

namespace osptk::wire {

namespace {

using Node = Document::Node;

// A number of the caller's, written in the type attribute: a text or, when it was NULL but its
// format still matters, the element marked as not given.
// An enumeration's word as word_of spells it, without a string: a listed value's word, or its
// decimal number in the record's own digits.
class WordText {
  public:
    // Tables are searched in order, so the first entry with the value gives the word. A value not
    // in the table is not an error: if a release of 77 were not listed, it would be written as
    // "77", so a number passed from C is carried as given.
    WordText(Words words, int value) {
        for (const Word &w : words) {
            if (w.value == value) {
                text_ = w.word;
                return;
            }
        }
        auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, value);
        (void)ec; // 12 digits hold any int
        // to_chars writes no terminating null, so the length comes from end, the position past the
        // last digit.
        text_ = std::string_view(digits_, static_cast<size_t>(end - digits_));
    }
    // text_ may point into this object's own digits_. A copy would keep pointing at the buffer of
    // the original and dangle once that is gone, so copying is ruled out.
    WordText(const WordText &) = delete;
    WordText &operator=(const WordText &) = delete;
    // The view is valid only as long as the WordText lives. Temporaries passed straight into a
    // writer call last until that full expression ends; a view kept beyond it would dangle.
    operator std::string_view() const { return text_; }

  private:
    char digits_[12];
    std::string_view text_;
};

// Three cases: a text, even "", is written with its format as the type; NULL with a format other
// than E.164 becomes an element marked absent; NULL with E.164 writes nothing, because those are
// the values a Request starts with and the reader then leaves them alone.
void write_number_text(Writer &w, Tag t, const Text &value, OSPE_NUMBER_FORMAT format) {
    const WordText type(kNumberFormats, number_of(format));
    if (value) {
        w.text(t, *value, {{Attr::Type, type}});
    } else if (number_of(format) != OSPC_NFORMAT_E164) {
        w.absent(t, {{Attr::Type, type}});
    }
}

void write_status(Writer &w, const Status &s) {
    w.open(Tag::Status);
    w.number(Tag::Code, s.code);
    w.text(Tag::Description, s.description);
    // 0 means that no error number was given, and read_status turns a missing Error back into 0,
    // so leaving it out loses nothing.
    if (s.error != 0) {
        w.number(Tag::Error, s.error);
    }
    w.close(Tag::Status);
}

// The answering server's store, after its status: left out when it has none.
void write_store(Writer &w, const std::string &store) {
    if (!store.empty()) {
        w.text(Tag::StoreIdentity, store);
    }
}

// Everything the request carries, shared by the request and the usage indication.
void write_request_fields(Writer &w, const Request &r) {
    // Only the ids themselves are written. numcallids is not sent; the reader sets it from the
    // number of CallId elements it finds.
    for (const Bytes &id : r.call_ids) {
        w.bytes(Tag::CallId,
                std::string_view(reinterpret_cast<const char *>(id.data()), id.size()));
    }
    write_number_text(w, Tag::SourceInfo, r.calling, r.calling_format);
    // The calling number and the source share the SourceInfo tag and are told apart by the type
    // alone: transport marks the source, a number format marks the calling number.
    // read_request_fields depends on this split.
    if (r.source) {
        w.text(Tag::SourceInfo, *r.source, {{Attr::Type, kTransport}});
    }
    if (r.source_device) {
        w.text(Tag::DeviceInfo, *r.source_device, {{Attr::Type, kTransport}});
    }
    write_number_text(w, Tag::DestinationInfo, r.called, r.called_format);
    if (r.srcnid) {
        w.text(Tag::SourceAlternate, *r.srcnid, {{Attr::Type, kNetwork}});
    }
    if (r.destnid) {
        w.text(Tag::DestinationAlternate, *r.destnid, {{Attr::Type, kNetwork}});
    }
    // The network id above and the preferred destinations share one tag as well, with the type
    // deciding. The preferred ones are written in list order and read back by appending, so their
    // order survives.
    for (const std::string &p : r.preferred) {
        w.text(Tag::DestinationAlternate, p, {{Attr::Type, kTransport}});
    }
    if (r.service_type) {
        w.text(Tag::Service, WordText(kServices, number_of(*r.service_type)));
    }
    w.number(Tag::MaximumDestinations, r.numdest_asked);
    if (r.user) {
        w.text(Tag::User, *r.user);
    }
    // The slot number becomes the type and the slot's content becomes the text. Empty slots are
    // skipped, which is why each element has to name its own slot.
    for (size_t i = 0; i < r.protocols.size(); ++i) {
        if (r.protocols[i]) {
            w.text(Tag::Protocol, WordText(kProtocols, number_of(*r.protocols[i])),
                   {{Attr::Type, WordText(kProtocolTypes, static_cast<int>(i))}});
        }
    }
    // The wrapper is opened only when it has something to hold. Unlike the flag of a Destination,
    // npdi is an optional number here, so a given 0 is written as a Dip of 0 and stays distinct
    // from one never given.
    if (r.nprn || r.npcic || r.npdi) {
        w.open(Tag::NumberPortability);
        if (r.nprn) {
            w.text(Tag::RoutingNumber, *r.nprn);
        }
        if (r.npcic) {
            w.text(Tag::CarrierCode, *r.npcic);
        }
        if (r.npdi) {
            w.number(Tag::Dip, *r.npdi);
        }
        w.close(Tag::NumberPortability);
    }
    for (size_t i = 0; i < r.sip_headers.size(); ++i) {
        const SipHeader &h = r.sip_headers[i];
        // A header has three states: never set writes nothing, set with a text writes the text,
        // and set with NULL writes an absent element that still carries its kind and format.
        // Testing the value alone would lose the third.
        if (!h.set) {
            continue;
        }
        const WordText kind(kSipHeaders, static_cast<int>(i));
        const WordText format(kNumberFormats, number_of(h.format));
        if (h.value) {
            w.text(Tag::SipHeader, *h.value, {{Attr::Type, kind}, {Attr::Format, format}});
        } else {
            w.absent(Tag::SipHeader, {{Attr::Type, kind}, {Attr::Format, format}});
        }
    }
    if (r.diversion_user) {
        w.text(Tag::DiversionUser, *r.diversion_user);
    }
    if (r.diversion_host) {
        w.text(Tag::DiversionHost, *r.diversion_host);
    }
    if (r.user_agent) {
        w.text(Tag::UserAgent, *r.user_agent);
    }
    for (size_t i = 0; i < r.custom_info.size(); ++i) {
        if (r.custom_info[i]) {
            // The index counts from 0 and is the array slot, so gaps survive: if only
            // custom_info[2] is set, a single element with index 2 is written. The index of a
            // DestinationFailure counts from 1 instead.
            w.text(Tag::CustomInfo, *r.custom_info[i], {{Attr::Index, std::to_string(i)}});
        }
    }
}

// Fills *t from the children of the component c. Call ids and preferred destinations are appended,
// so the caller should pass a fresh Request. On failure *t may be partly filled and must not be
// used.
bool read_request_fields(Fields &f, const Node &c, Request *t) {
    const Document &doc = f.doc();
    Request &r = *t;
    doc.children(c, Tag::CallId, [&](const Node &n) {
        std::optional<std::string> id = f.text(n);
        // A call id without a text becomes an empty one instead of being dropped, so the count
        // taken below matches the number of elements.
        std::string bytes = id.value_or(std::string());
        r.call_ids.emplace_back(bytes.begin(), bytes.end());
    });
    r.numcallids = static_cast<unsigned>(r.call_ids.size());
    // A number and its format; the element may be marked as a NULL text with a format.
    auto number_text = [&](const Node &n, Text *value, OSPE_NUMBER_FORMAT *format) {
        int fmt = OSPC_NFORMAT_E164;
        if (const std::string_view *type = type_of(n); type != nullptr) {
            f.word(kNumberFormats, *type, "number format", &fmt);
        }
        f.enumeration(fmt, "number format", format);
        *value = f.text(n);
    };
    doc.children(c, Tag::SourceInfo, [&](const Node &n) {
        // Whatever is not marked as transport is read as the calling number, including an element
        // without a type, which then counts as E.164.
        if (is_type(n, kTransport)) {
            r.source = f.text(n);
        } else {
            number_text(n, &r.calling, &r.calling_format);
        }
    });
    if (const Node *n = doc.child(c, Tag::DeviceInfo)) {
        r.source_device = f.text(*n);
    }
    if (const Node *n = doc.child(c, Tag::DestinationInfo)) {
        number_text(*n, &r.called, &r.called_format);
    }
    doc.children(c, Tag::SourceAlternate, [&](const Node &n) {
        // A SourceAlternate of another type is passed over without an error. If several are of
        // type network, the last one visited stands.
        if (is_type(n, kNetwork)) {
            t->srcnid = f.text(n);
        }
    });
    doc.children(c, Tag::DestinationAlternate, [&](const Node &n) {
        if (is_type(n, kNetwork)) {
            t->destnid = f.text(n);
        } else if (is_type(n, kTransport)) {
            r.preferred.push_back(f.text(n).value_or(std::string()));
        }
    });
    if (const Node *n = doc.child(c, Tag::Service)) {
        int service = 0;
        if (f.word(kServices, *n, &service)) {
            OSPE_SERVICE value{};
            if (f.enumeration(service, "service", &value)) {
                t->service_type = value;
            }
        }
    }
    // The one field of the request that must be present. Zero is refused along with a missing
    // element, so code working on a request that was read can rely on numdest_asked being at least
    // 1.
    if (!f.child_number(c, Tag::MaximumDestinations, &r.numdest_asked) || r.numdest_asked == 0) {
        return f.fail("no MaximumDestinations of at least 1");
    }
    r.user = f.optional_text(c, Tag::User);
    doc.children(c, Tag::Protocol, [&](const Node &n) {
        size_t slot = 0;
        int protocol = 0;
        // The slot is bounded by the length of the name table, not by that of the array it
        // indexes. The table must therefore never have more entries than r.protocols. The same
        // holds for the SIP headers here and for the operator names and codecs further down.
        if (f.slot(kProtocolTypes, n, Attr::Type, std::size(kProtocolTypes), &slot) &&
            f.word(kProtocols, n, &protocol)) {
            OSPE_PROTOCOL_NAME value{};
            if (f.enumeration(protocol, "protocol", &value)) {
                t->protocols[slot] = value;
            }
        }
    });
    if (const Node *np = doc.child(c, Tag::NumberPortability)) {
        // These three come from inside NumberPortability, so a RoutingNumber or Dip placed
        // directly under the component is not picked up here.
        t->nprn = f.optional_text(*np, Tag::RoutingNumber);
        t->npcic = f.optional_text(*np, Tag::CarrierCode);
        t->npdi = f.optional_number<int>(*np, Tag::Dip);
    }
    doc.children(c, Tag::SipHeader, [&](const Node &n) {
        size_t slot = 0;
        int format = 0;
        if (f.slot(kSipHeaders, n, Attr::Type, std::size(kSipHeaders), &slot) &&
            f.attribute_word(kNumberFormats, n, Attr::Format, &format)) {
            SipHeader &h = t->sip_headers[slot];
            // Set as soon as kind and format are understood, before the text is read, so that a
            // header marked absent comes back as set with a NULL value, just as
            // write_request_fields wrote it.
            h.set = true;
            f.enumeration(format, "number format", &h.format);
            h.value = f.text(n);
        }
    });
    t->diversion_user = f.optional_text(c, Tag::DiversionUser);
    t->diversion_host = f.optional_text(c, Tag::DiversionHost);
    t->user_agent = f.optional_text(c, Tag::UserAgent);
    doc.children(c, Tag::CustomInfo, [&](const Node &n) {
        const std::string_view *index = Document::attribute(n, Attr::Index);
        unsigned i = 0;
        // With kCustomInfos at 8, indexes 0 to 7 are accepted and 8 is refused. The check has to
        // come before the index is used on the array. The return leaves only this callback; the
        // refusal reaches the caller through f.ok() at the end.
        if (index == nullptr || !parse_number(*index, &i) || i >= kCustomInfos) {
            f.fail("CustomInfo without an index from 0 to " + std::to_string(kCustomInfos - 1));
            return;
        }
        t->custom_info[i] = f.text(n);
    });
    return f.ok();
}

// Used for each destination of a response and for the one in use in a usage indication. Fields
// that still have the default of a new Destination are mostly left out, so changing a default in
// the struct changes what an omitted element means.
void write_destination(Writer &w, const Destination &d) {
    w.open(Tag::Destination);
    w.text(Tag::DestinationSignalAddress, d.address);
    // Absent means that the number of the request applies. Leaving the element out keeps that
    // meaning, while an empty element would replace the number with an empty text.
    if (d.called) {
        w.text(Tag::DestinationInfo, *d.called, {{Attr::Type, "e164"}});
    }
    if (d.calling) {
        w.text(Tag::SourceInfo, *d.calling, {{Attr::Type, "e164"}});
    }
    if (!d.device.empty()) {
        w.text(Tag::DeviceInfo, d.device, {{Attr::Type, kTransport}});
    }
    w.text(Tag::DestinationProtocol, WordText(kProtocols, number_of(d.protocol)));
    // Here UsageDetail carries the time allowed, in seconds; in a usage indication the same tag
    // carries the time used. A limit of 0 is not written and reads back as 0 from the default.
    if (d.time_limit != 0) {
        w.open(Tag::UsageDetail);
        w.number(Tag::Amount, d.time_limit);
        w.text(Tag::Unit, "s");
        w.close(Tag::UsageDetail);
    }
    if (!d.network_id.empty()) {
        w.text(Tag::DestinationAlternate, d.network_id, {{Attr::Type, kNetwork}});
    }
    // OSPC_DOSP_TRUE is the default of the record, so only other values need to be sent.
    if (d.osp_enabled != OSPC_DOSP_TRUE) {
        w.text(Tag::OspEnabled, WordText(kOspEnabled, number_of(d.osp_enabled)));
    }
    if (!d.cnam.empty()) {
        w.text(Tag::Cnam, d.cnam);
    }
    if (!d.rn.empty() || !d.cic.empty() || d.npdi) {
        w.open(Tag::NumberPortability);
        if (!d.rn.empty()) {
            w.text(Tag::RoutingNumber, d.rn);
        }
        if (!d.cic.empty()) {
            w.text(Tag::CarrierCode, d.cic);
        }
        // The flag is sent only when true. The reader takes a missing Dip as false and any number
        // other than 0 as true, so a Dip of 2 would also read as true but would be written back as
        // 1.
        if (d.npdi) {
            w.number(Tag::Dip, 1);
        }
        w.close(Tag::NumberPortability);
    }
    for (size_t i = 0; i < d.operator_names.size(); ++i) {
        if (!d.operator_names[i].empty()) {
            w.text(Tag::OperatorName, d.operator_names[i],
                   {{Attr::Type, WordText(kOperatorNames, static_cast<int>(i))}});
        }
    }
    w.close(Tag::Destination);
}

// Expects *d to be a new Destination: elements that are missing leave protocol, time_limit and
// osp_enabled at the values they already have.
bool read_destination(Fields &f, const Node &n, Destination *d) {
    const Document &doc = f.doc();
    const Node *address = doc.child(n, Tag::DestinationSignalAddress);
    if (address == nullptr) {
        return f.fail("a Destination without DestinationSignalAddress");
    }
    d->address = f.text(*address).value_or(std::string());
    // A destination has to be reachable at some address, so an element that is present but empty
    // is refused just like a missing one.
    if (d->address.empty()) {
        return f.fail("an empty DestinationSignalAddress");
    }
    d->called = f.optional_text(n, Tag::DestinationInfo);
    d->calling = f.optional_text(n, Tag::SourceInfo);
    d->device = f.plain_text(n, Tag::DeviceInfo);
    if (const Node *p = doc.child(n, Tag::DestinationProtocol)) {
        int protocol = 0;
        if (f.word(kProtocols, *p, &protocol)) {
            f.enumeration(protocol, "protocol", &d->protocol);
        }
    }
    if (const Node *detail = doc.child(n, Tag::UsageDetail)) {
        f.child_number(*detail, Tag::Amount, &d->time_limit);
    }
    doc.children(n, Tag::DestinationAlternate, [&](const Node &a) {
        if (is_type(a, kNetwork)) {
            d->network_id = f.text(a).value_or(std::string());
        }
    });
    if (const Node *e = doc.child(n, Tag::OspEnabled)) {
        int enabled = 0;
        if (f.word(kOspEnabled, *e, &enabled)) {
            f.enumeration(enabled, "osp-enabled", &d->osp_enabled);
        }
    }
    d->cnam = f.plain_text(n, Tag::Cnam);
    if (const Node *np = doc.child(n, Tag::NumberPortability)) {
        d->rn = f.plain_text(*np, Tag::RoutingNumber);
        d->cic = f.plain_text(*np, Tag::CarrierCode);
        d->npdi = f.optional_number<int>(*np, Tag::Dip).value_or(0) != 0;
    }
    doc.children(n, Tag::OperatorName, [&](const Node &o) {
        size_t slot = 0;
        if (f.slot(kOperatorNames, o, Attr::Type, std::size(kOperatorNames), &slot)) {
            d->operator_names[slot] = f.text(o).value_or(std::string());
        }
    });
    return f.ok();
}

// Only the Code is required. A missing Description reads as "" and a missing Error as 0, the value
// for none given.
bool read_status(Fields &f, const Node &c, Status *s) {
    const Node *status = f.doc().child(c, Tag::Status);
    if (status == nullptr || !f.child_number(*status, Tag::Code, &s->code)) {
        return f.fail("no Status with a Code");
    }
    s->description = f.plain_text(*status, Tag::Description);
    s->error = f.optional_number<int>(*status, Tag::Error).value_or(0);
    return f.ok();
}

// An answer from a server that names no store (an older one) reads as "", and so does one whose
// identity is not a word of at most 64 letters and digits: it is compared, kept in the spool
// and logged, never interpreted.
void read_store(Fields &f, const Node &c, std::string *store) {
    *store = f.plain_text(c, Tag::StoreIdentity);
    // For example, "abc123" is kept, while "abc-123" is cleared because of the hyphen. The message
    // itself is still accepted.
    if (!is_store_identity(*store)) {
        store->clear();
    }
}

void write_usage(Writer &w, const UsageIndication &indication) {
    // Both references name the same Usage: s is used for what the setters gave, u for the figures
    // of the report.
    const Usage &s = indication.usage;
    const Usage &u = indication.usage;
    w.number(Tag::Position, indication.position);
    w.number(Tag::Total, indication.total);
    // At position 0 no destination was taken, so indication.destination holds nothing of meaning
    // and is not written. read_usage in turn demands a Destination exactly when the position is
    // not 0.
    if (indication.position != 0) {
        write_destination(w, indication.destination);
    }
    for (const DestinationFailure &failure : indication.failures) {
        // The failure's index is written as it stands, counted from 1 into the destinations of the
        // answer.
        w.number(Tag::DestinationFailure, failure.reason,
                 {{Attr::Index, std::to_string(failure.index)}});
    }
    w.open(Tag::UsageDetail);
    w.number(Tag::Amount, u.duration);
    w.number(Tag::Increment, 1);
    w.text(Tag::Unit, "s");
    w.number(Tag::StartTime, u.start);
    w.number(Tag::EndTime, u.end);
    w.number(Tag::AlertTime, u.alert);
    w.number(Tag::ConnectTime, u.connect);
    // The delay is written in both cases. When it was not given, the attribute says so, which
    // keeps a measured delay of 0 apart from no measurement at all.
    if (u.pdd_present != 0) {
        w.number(Tag::PostDialDelay, u.pdd);
    } else {
        w.number(Tag::PostDialDelay, u.pdd, {{Attr::Given, kFalse}});
    }
    w.text(Tag::ReleaseSource, WordText(kReleases, u.release));
    if (s.failure_reason) {
        w.open(Tag::TerminationCause);
        w.number(Tag::TCCode, *s.failure_reason);
        w.close(Tag::TerminationCause);
    }
    w.close(Tag::UsageDetail);
    // First row sent, second row received. The loop below relies on this order when it picks the
    // tag for each side.
    const std::pair<Tag, int> losses[][2] = {
        {{Tag::Packets, u.loss_packets_sent}, {Tag::Fraction, u.loss_fraction_sent}},
        {{Tag::Packets, u.loss_packets_received}, {Tag::Fraction, u.loss_fraction_received}}};
    w.open(Tag::Statistics);
    for (size_t side = 0; side < 2; ++side) {
        const Tag tag = side == 0 ? Tag::LossSent : Tag::LossReceived;
        w.open(tag);
        for (auto [figure, value] : losses[side]) {
            // -1 stands for not given and is left out, while 0 is a real figure and is written.
            // The element of the side is written even when both of its figures are missing.
            if (value != -1) {
                w.number(figure, value);
            }
        }
        w.close(tag);
    }
    w.close(Tag::Statistics);
    if (s.role) {
        w.open(Tag::RoleInfo);
        w.text(Tag::RoleState, WordText(kRoleStates, s.role->state));
        w.text(Tag::RoleFormat, WordText(kRoleFormats, s.role->format));
        w.text(Tag::RoleVendor, WordText(kRoleVendors, s.role->vendor));
        w.close(Tag::RoleInfo);
    }
    if (s.provider_pdd) {
        w.number(Tag::ProviderPostDialDelay, *s.provider_pdd);
    }
    const std::pair<Tag, const Text *> addresses[] = {{Tag::SourceAudioAddress, &s.src_audio},
                                                      {Tag::DestinationAudioAddress, &s.dest_audio},
                                                      {Tag::ProxyIngressAddress, &s.proxy_ingress},
                                                      {Tag::ProxyEgressAddress, &s.proxy_egress}};
    for (auto [tag, text] : addresses) {
        if (*text) {
            w.text(tag, **text);
        }
    }
    // Opened when at least one part is given, so that three NULL parts leave no empty CdrProxy
    // behind.
    if (s.cdr_host || s.cdr_folder || s.cdr_subfolder) {
        w.open(Tag::CdrProxy);
        const std::pair<Tag, const Text *> parts[] = {{Tag::CdrHost, &s.cdr_host},
                                                      {Tag::CdrFolder, &s.cdr_folder},
                                                      {Tag::CdrSubfolder, &s.cdr_subfolder}};
        for (auto [tag, text] : parts) {
            if (*text) {
                w.text(tag, **text);
            }
        }
        w.close(Tag::CdrProxy);
    }
    for (size_t i = 0; i < s.codecs.size(); ++i) {
        if (s.codecs[i]) {
            w.text(Tag::Codec, *s.codecs[i], {{Attr::Type, WordText(kCodecTypes, int(i))}});
        }
    }
    for (auto [tag, counts] :
         {std::pair{Tag::Octets, &s.octets}, std::pair{Tag::PacketCount, &s.packets}}) {
        for (size_t m = 0; m < kStatsMetrics; ++m) {
            for (size_t d = 0; d < kStatsDirections; ++d) {
                // Only counts that were set are written, and a count of 0 is one of them. Each
                // element names its metric and its reporter, so the reader needs no particular
                // order.
                if ((*counts)[m][d]) {
                    w.number(tag, *(*counts)[m][d],
                             {{Attr::Metric, WordText(kMetrics, int(m))},
                              {Attr::Reporter, WordText(kReporters, int(d))}});
                }
            }
        }
    }
    if (u.conference_id) {
        w.text(Tag::ConferenceId, *u.conference_id);
    }
}

// The counterpart of write_usage, run after the request fields of the same component were read.
// Failures are appended, so the indication should be new. If it returns false, parts of it may
// already be filled.
bool read_usage(Fields &f, const Node &c, UsageIndication *indication) {
    const Document &doc = f.doc();
    Usage &s = indication->usage;
    Usage &u = indication->usage;
    size_t position = 0;
    size_t total = 0;
    if (!f.child_number(c, Tag::Position, &position) || !f.child_number(c, Tag::Total, &total)) {
        return f.fail("no Position and Total of the destinations");
    }
    // Total bounds what follows: at most one entry per Destination a response may carry.
    if (position > total || total > Document::kMaxNodes) {
        return f.fail("a Position past the Total");
    }
    // Position 2 of a Total of 3 passes, 3 of 2 was refused above, and 0 of 0 is valid: no
    // destination authorised and none taken. From here on total is small enough to size a vector
    // with.
    if (position != 0) {
        const Node *d = doc.child(c, Tag::Destination);
        if (d == nullptr) {
            return f.fail("a Position without its Destination");
        }
        // The result is not tested here because a refusal stays recorded in f, and the closing
        // f.ok() reports it.
        read_destination(f, *d, &indication->destination);
    }
    indication->position = position;
    indication->total = total;
    // By index, the last of one index standing; then in order of index.
    std::vector<std::optional<OSPEFAILREASON>> reasons(total);
    doc.children(c, Tag::DestinationFailure, [&](const Node &n) {
        const std::string_view *index = Document::attribute(n, Attr::Index);
        size_t i = 0;
        int reason = 0;
        // Index 0 must be refused before the subtraction below: i is unsigned, so i - 1 would wrap
        // round to a huge slot.
        if (index == nullptr || !parse_number(*index, &i) || i == 0 || i > total) {
            f.fail("a DestinationFailure without an index from 1 to the Total");
            return;
        }
        if (f.number(n, &reason)) {
            reasons[i - 1] = reason;
        }
    });
    // With a Total of 3 and elements for indexes 3, 1 and 3 again, slot 0 holds the reason for 1
    // and slot 2 the later reason for 3. The result is two failures, 1 then 3, however the
    // elements were ordered.
    for (size_t i = 0; i < total; ++i) {
        if (reasons[i]) {
            indication->failures.push_back({i + 1, *reasons[i]});
        }
    }
    const Node *detail = doc.child(c, Tag::UsageDetail);
    if (detail == nullptr) {
        return f.fail("no UsageDetail");
    }
    // All five are required, though a value of 0 is accepted. Amount is taken as seconds: the
    // Increment and Unit that write_usage adds are not read.
    const std::pair<Tag, OSPTTIME *> times[] = {{Tag::Amount, &u.duration},
                                                {Tag::StartTime, &u.start},
                                                {Tag::EndTime, &u.end},
                                                {Tag::AlertTime, &u.alert},
                                                {Tag::ConnectTime, &u.connect}};
    for (auto [tag, field] : times) {
        if (!f.child_number(*detail, tag, field)) {
            return f.fail("no " + std::string(name_of(tag).local) + " in UsageDetail");
        }
    }
    if (const Node *pdd = doc.child(*detail, Tag::PostDialDelay)) {
        const std::string_view *given = Document::attribute(*pdd, Attr::Given);
        // A delay counts as given unless the attribute explicitly says false, so an element
        // without the attribute is a real measurement. With no PostDialDelay at all, pdd_present
        // keeps its initial 0.
        u.pdd_present = given == nullptr || *given != kFalse;
        f.number(*pdd, &u.pdd);
    }
    if (const Node *release = doc.child(*detail, Tag::ReleaseSource)) {
        f.word(kReleases, *release, &u.release);
    }
    if (const Node *cause = doc.child(*detail, Tag::TerminationCause)) {
        s.failure_reason = f.optional_number<int>(*cause, Tag::TCCode);
    }
    if (const Node *stats = doc.child(c, Tag::Statistics)) {
        const std::pair<Tag, std::pair<int *, int *>> losses[] = {
            {Tag::LossSent, {&u.loss_packets_sent, &u.loss_fraction_sent}},
            {Tag::LossReceived, {&u.loss_packets_received, &u.loss_fraction_received}}};
        for (auto [tag, fields] : losses) {
            // A missing side keeps the defaults of the record, and a missing figure within a side
            // becomes -1, so both end up as not given.
            if (const Node *side = doc.child(*stats, tag)) {
                *fields.first = f.optional_number<int>(*side, Tag::Packets).value_or(-1);
                *fields.second = f.optional_number<int>(*side, Tag::Fraction).value_or(-1);
            }
        }
    }
    if (const Node *role = doc.child(c, Tag::RoleInfo)) {
        RoleInfo info{};
        const std::pair<Tag, std::pair<Words, int *>> parts[] = {
            {Tag::RoleState, {kRoleStates, &info.state}},
            {Tag::RoleFormat, {kRoleFormats, &info.format}},
            {Tag::RoleVendor, {kRoleVendors, &info.vendor}}};
        // All three parts have to be there. They are gathered in a local record and handed over
        // only after the loop, so a RoleInfo with a part missing never shows up as a role.
        for (auto [tag, part] : parts) {
            const Node *n = doc.child(*role, tag);
            if (n == nullptr) {
                return f.fail("RoleInfo without " + std::string(name_of(tag).local));
            }
            f.word(part.first, *n, part.second);
        }
        s.role = info;
    }
    s.provider_pdd = f.optional_number<int>(c, Tag::ProviderPostDialDelay);
    s.src_audio = f.optional_text(c, Tag::SourceAudioAddress);
    s.dest_audio = f.optional_text(c, Tag::DestinationAudioAddress);
    s.proxy_ingress = f.optional_text(c, Tag::ProxyIngressAddress);
    s.proxy_egress = f.optional_text(c, Tag::ProxyEgressAddress);
    if (const Node *cdr = doc.child(c, Tag::CdrProxy)) {
        s.cdr_host = f.optional_text(*cdr, Tag::CdrHost);
        s.cdr_folder = f.optional_text(*cdr, Tag::CdrFolder);
        s.cdr_subfolder = f.optional_text(*cdr, Tag::CdrSubfolder);
    }
    doc.children(c, Tag::Codec, [&](const Node &n) {
        size_t slot = 0;
        if (f.slot(kCodecTypes, n, Attr::Type, std::size(kCodecTypes), &slot)) {
            s.codecs[slot] = f.text(n);
        }
    });
    for (auto [tag, counts] :
         {std::pair{Tag::Octets, &s.octets}, std::pair{Tag::PacketCount, &s.packets}}) {
        // counts is a structured binding, so it is copied into a capture of its own. The copy is a
        // pointer, and the write below still lands in the usage record.
        doc.children(c, tag, [&, counts = counts](const Node &n) {
            size_t m = 0;
            size_t d = 0;
            int value = 0;
            // The checks run from left to right and stop at the first that fails, so a count is
            // stored only once both slots and the number are known. The slot bounds are the
            // dimensions of StatsCounts.
            if (f.slot(kMetrics, n, Attr::Metric, kStatsMetrics, &m) &&
                f.slot(kReporters, n, Attr::Reporter, kStatsDirections, &d) &&
                f.number(n, &value)) {
                (*counts)[m][d] = value;
            }
        });
    }
    u.conference_id = f.optional_text(c, Tag::ConferenceId);
    return f.ok();
}

// Into *out, which keeps its memory: a caller writing one message after another reuses it.
template <class Body> void message(const Ids &ids, Tag component, std::string *out, Body &&body) {
    // clear() drops the text but keeps the capacity, which is what makes reusing the string
    // worthwhile. Whatever the caller had in it is lost.
    out->clear();
    // Reserving up front spares a new string the repeated growth while a message of ordinary size
    // is written. A longer message still grows it.
    if (out->capacity() < 2048) {
        out->reserve(2048);
    }
    // The writer works on *out directly, so the string must outlive it and must not be touched by
    // the body except through w.
    Writer w(*out);
    // Elements nest in the order of these calls: message, component, timestamp, then whatever the
    // body writes. A body has to close every element it opens, or the closing calls here would not
    // match.
    w.open_message(ids);
    w.open(component, {{Attr::ComponentId, ids.component}});
    w.text(Tag::Timestamp, timestamp_now());
    body(w);
    w.close(component);
    w.close_message();
    w.finish();
}

template <class Body> std::string message(const Ids &ids, Tag component, Body &&body) {
    std::string out;
    message(ids, component, &out, body);
    return out;
}

// The one list of component kinds, used to name a kind, to recognise a component in parse() and to
// find it again in component_of(). A new kind needs an entry here for all three.
constexpr std::pair<Tag, Kind> kComponents[] = {
    {Tag::AuthorisationRequest, Kind::AuthorisationRequest},
    {Tag::AuthorisationResponse, Kind::AuthorisationResponse},
    {Tag::UsageIndication, Kind::UsageIndication},
    {Tag::UsageConfirmation, Kind::UsageConfirmation},
};

std::string_view tag_of(Kind kind) {
    for (auto [tag, k] : kComponents) {
        if (k == kind) {
            return name_of(tag).local;
        }
    }
    return "";
}

} // namespace

// Accepts 1 to 64 ASCII letters and digits: 64 characters pass, 65 do not. Comparing against the
// ranges directly keeps the result independent of the locale, unlike isalnum.
bool is_store_identity(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (char ch : text) {
        const bool alnum =
            (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (!alnum) {
            return false;
        }
    }
    return true;
}

const char *name_of(Kind kind) {
    // A string_view promises no terminating null, yet the result is used as a C string. This works
    // only while the local names in the tag table are null-terminated texts. A kind without an
    // entry gives "".
    return tag_of(kind).data();
}

std::string encode_authorisation_request(const Ids &ids, const Request &r) {
    std::string out;
    encode_authorisation_request(ids, r, &out);
    return out;
}

void encode_authorisation_request(const Ids &ids, const Request &r, std::string *out) {
    message(ids, Tag::AuthorisationRequest, out, [&](Writer &w) { write_request_fields(w, r); });
}

std::string encode_usage_indication(const UsageIndication &u) {
    std::string out;
    encode_usage_indication(u, &out);
    return out;
}

// The transaction id comes first, then the request once more, then the usage, all as direct
// children of one component. write_request_fields is the same code that writes the request, so
// both messages carry those fields alike.
void encode_usage_indication(const UsageIndication &u, std::string *out) {
    message(u.ids, Tag::UsageIndication, out, [&](Writer &w) {
        w.number(Tag::TransactionId, u.transaction_id);
        write_request_fields(w, u.request);
        write_usage(w, u);
    });
}

std::string encode_authorisation_response(const AuthorisationResponse &r) {
    return message(r.ids, Tag::AuthorisationResponse, [&](Writer &w) {
        write_status(w, r.status);
        write_store(w, r.store);
        // 0 means that there is no id, as in a refusal. authorisation_response() insists on one
        // when the status is success, so a successful answer must have it set before it is
        // encoded.
        if (r.transaction_id != 0) {
            w.number(Tag::TransactionId, r.transaction_id);
        }
        for (const Destination &d : r.destinations) {
            write_destination(w, d);
        }
    });
}

std::string encode_usage_confirmation(const UsageConfirmation &c) {
    return message(c.ids, Tag::UsageConfirmation, [&](Writer &w) {
        write_status(w, c.status);
        write_store(w, c.store);
    });
}

namespace {

// The thread's last document, kept with its buffers for the next message it reads (unless a
// large message grew them).
thread_local std::unique_ptr<Document> t_spare_document;

void keep_spare(std::unique_ptr<Document> &doc) {
    // At most one document is kept per thread, and only if it holds no more than 65536. Otherwise
    // doc is left with its owner and freed there. A null doc is fine and occurs whenever ownership
    // has already moved on.
    if (doc && !t_spare_document && doc->held() <= 65536) {
        t_spare_document = std::move(doc);
    }
}

} // namespace

Message::~Message() {
    // The spare belongs to the thread that destroys the message, which need not be the one that
    // parsed it.
    keep_spare(doc_);
}

std::unique_ptr<Message> Message::parse(std::string_view body, std::string *why) {
    // Taking the spare leaves the slot empty, so a second message parsed while the first is alive
    // gets a document of its own. When both are destroyed, the first to go fills the slot.
    std::unique_ptr<Document> doc =
        t_spare_document ? std::move(t_spare_document) : std::make_unique<Document>();
    // A document refused goes back as well.
    const zelkor::ScopeExit refused([&doc]() noexcept { keep_spare(doc); });
    // The document may have served an earlier message. On each failing return from here on, the
    // guard above offers it back as the spare; after success doc is null and the guard does
    // nothing.
    if (!doc->parse(body, why)) {
        return nullptr;
    }
    const Node &root = doc->root();
    if (root.tag != Tag::Message) {
        *why = "the root element is not <" + std::string(name_of(Tag::Message).local) + ">";
        return nullptr;
    }
    const Node *component = nullptr;
    Kind kind = Kind::AuthorisationRequest;
    // Siblings are linked by node number, with -1 ending the chain. Children whose tag is not in
    // the table are skipped, so other elements beside the component do not make the message
    // invalid.
    for (int c = root.first_child; c != -1; c = doc->node(c).next) {
        for (auto [tag, k] : kComponents) {
            if (doc->node(c).tag == tag) {
                // The search goes on after a match so that a second component is noticed. Exactly
                // one is allowed, and component_of() relies on that when it returns the first it
                // meets.
                if (component != nullptr) {
                    *why = "more than one component in the message";
                    return nullptr;
                }
                component = &doc->node(c);
                kind = k;
            }
        }
    }
    if (component == nullptr) {
        *why = "no component in the message";
        return nullptr;
    }
    const std::string_view *message_id = Document::attribute(root, Attr::MessageId);
    const std::string_view *component_id = Document::attribute(*component, Attr::ComponentId);
    if (message_id == nullptr || message_id->empty() || component_id == nullptr ||
        component_id->empty()) {
        *why = "a message without its messageId and componentId";
        return nullptr;
    }
    std::unique_ptr<Message> m(new Message());
    // Only the pointer moves, not the document, so message_id and component_id still point at live
    // attributes when they are copied below. doc itself is null from here on.
    m->doc_ = std::move(doc);
    m->kind_ = kind;
    m->ids_ = Ids{std::string(*message_id), std::string(*component_id)};
    return m;
}

namespace {

// Repeats the search of parse() on the finished document, so a Message need not store a pointer to
// the component. The reference is valid as long as the document is.
const Node &component_of(const Document &doc) {
    const Node &root = doc.root();
    for (int c = root.first_child; c != -1; c = doc.node(c).next) {
        for (auto [tag, k] : kComponents) {
            if (doc.node(c).tag == tag) {
                return doc.node(c);
            }
        }
    }
    return root; // not reached: parse() found one
}

// Each reader of a Message calls this before it touches its output, so asking for the wrong kind
// leaves the caller's record as it was and only sets *why.
bool expect(Kind have, Kind want, std::string *why) {
    if (have != want) {
        *why = std::string("a ") + name_of(have) + " where a " + name_of(want) + " was expected";
        return false;
    }
    return true;
}

} // namespace

bool Message::authorisation_request(AuthorisationRequest *r, std::string *why) const {
    if (!expect(kind_, Kind::AuthorisationRequest, why)) {
        return false;
    }
    Fields f(*doc_, why);
    r->ids = ids_;
    return read_request_fields(f, component_of(*doc_), &r->request);
}

bool Message::usage_indication(UsageIndication *u, std::string *why) const {
    if (!expect(kind_, Kind::UsageIndication, why)) {
        return false;
    }
    Fields f(*doc_, why);
    const Node &c = component_of(*doc_);
    u->ids = ids_;
    // The id ties the report to an authorisation, so 0, which the records use for no id, is
    // refused like a missing element.
    if (!f.child_number(c, Tag::TransactionId, &u->transaction_id) || u->transaction_id == 0) {
        return f.fail("no TransactionId");
    }
    // The usage is read only if the request fields were accepted, so *why is about the first part
    // that failed.
    return read_request_fields(f, c, &u->request) && read_usage(f, c, u);
}

bool Message::authorisation_response(AuthorisationResponse *r, std::string *why) const {
    if (!expect(kind_, Kind::AuthorisationResponse, why)) {
        return false;
    }
    Fields f(*doc_, why);
    const Node &c = component_of(*doc_);
    r->ids = ids_;
    if (!read_status(f, c, &r->status)) {
        return false;
    }
    read_store(f, c, &r->store);
    // A refusal that was read correctly returns true, with only ids, status and store filled in.
    // True therefore means that the answer was understood, not that the call was authorised; the
    // caller has to look at status.code.
    if (r->status.code != kCodeSuccess) {
        return true;
    }
    if (!f.child_number(c, Tag::TransactionId, &r->transaction_id) || r->transaction_id == 0) {
        return f.fail("a success without a TransactionId");
    }
    // Counting first costs a second walk over the children, but lets the vector be sized once.
    size_t count = 0;
    doc_->children(c, Tag::Destination, [&](const Node &) { ++count; });
    r->destinations.reserve(r->destinations.size() + count); // records too large to move about
    doc_->children(c, Tag::Destination, [&](const Node &n) {
        // The element is added first and filled in place, so a destination that is refused leaves
        // a partly filled entry behind. The function then returns false and the list must not be
        // used.
        r->destinations.emplace_back();
        read_destination(f, n, &r->destinations.back());
    });
    return f.ok();
}

bool Message::usage_confirmation(UsageConfirmation *c, std::string *why) const {
    if (!expect(kind_, Kind::UsageConfirmation, why)) {
        return false;
    }
    Fields f(*doc_, why);
    c->ids = ids_;
    const Node &component = component_of(*doc_);
    if (!read_status(f, component, &c->status)) {
        return false;
    }
    // Read whatever the status code is, so a refused usage indication still tells which store
    // answered.
    read_store(f, component, &c->store);
    return f.ok();
}

} // namespace osptk::wire
