// OSPPProviderNew and OSPPProviderDelete: checking what a provider is given and keeping a copy.
#include "api/provider.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string_view>
#include <strings.h>

#include "api/entry.h"
#include "api/exchange.h"
#include "api/state.h"
#include "base/log.h"
#include "error_names.h"
#include "openssl_ptr.h"
#include "transport/http_transport.h"
#include "transport/table_transport.h"
#include "usage/spool.h"
#include "usage/usage_file.h"

namespace osptk {

// Runs when the last reference goes, which may be well after OSPPProviderDelete, since a
// transaction's provider_record also holds one. It runs too for a provider that OSPPProviderNew
// refused halfway, so the transport and the spool may still be null here.
Provider::~Provider() {
    // Delivery from the spool goes through the transport: it ends before either goes.
    if (http_transport) {
        // Abandoning first makes a delivery in flight end at once, so that stopping the spool does
        // not have to sit out a slow server.
        http_transport->abandon();
    }
    // As the last member declared, the spool would be destroyed first anyway, but only after this
    // body. The explicit reset ends it before the two steps below.
    spool.reset();
    say_held_back(*this);
    // A plain memset of memory about to be freed may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(private_key.data(), private_key.size());
}

} // namespace osptk

namespace {

using osptk::Bytes;
using osptk::Provider;
using osptk::Scheme;

constexpr unsigned kMaxServicePoints = 8;

// Both ends are allowed: kRetryDelay takes 0 and 10 and turns away -1 and 11.
struct Range {
    int low;
    int high;
    bool holds(int value) const { return value >= low && value <= high; }
};

// What failed, in one line before the error is returned, so that an operator need not look the
// number up: every refusal of OSPPProviderNew goes through here.
int refused(int error, const std::string &what) {
    osptk::log_line(OSPTK_LOG_ERROR,
                    "provider not made: " + what + " (error " + zelkor::error_words(error) + ")");
    // The error comes back unchanged, so a caller can log and leave in one return statement.
    return error;
}

// Takes the index from 0 and names the entry from 1: index 0 reads "CA certificate 1".
std::string nth_ca(unsigned i) {
    return "CA certificate " + std::to_string(i + 1);
}
constexpr Range kMaxConnections{1, 1000};
constexpr Range kRetryDelay{0, 10};
constexpr Range kRetryLimit{0, 100};
constexpr Range kTimeout{200, 60000};

using zelkor::PkeyPtr;
using zelkor::X509Ptr;

// Parsing failures leave entries on OpenSSL's per-thread error queue; the host may be using that
// queue too, so take back exactly what was added here.
class OpenSslErrorScope {
  public:
    // The mark separates what the host already had on the queue from what is added during this
    // object's life.
    OpenSslErrorScope() { ERR_set_mark(); }
    ~OpenSslErrorScope() { ERR_pop_to_mark(); }
    // A copy would pop twice, and the second pop, finding this mark gone, would take the host's
    // own entries.
    OpenSslErrorScope(const OpenSslErrorScope &) = delete;
    OpenSslErrorScope &operator=(const OpenSslErrorScope &) = delete;
};

// Needs a terminated, non-null url. *scheme is written only on a match, and nothing after the
// prefix is looked at.
bool scheme_of(const char *url, Scheme *scheme) {
    struct Known {
        std::string_view prefix;
        Scheme scheme;
    };
    static constexpr Known kKnown[] = {
        {"file:", Scheme::File}, {"http://", Scheme::Http}, {"https://", Scheme::Https}};
    for (const Known &known : kKnown) {
        if (strncasecmp(url, known.prefix.data(), known.prefix.size()) == 0) {
            *scheme = known.scheme;
            return true;
        }
    }
    return false;
}

// d2i wants a long length, and must use all of it: trailing bytes mean the record is not the
// DER object it claims to be.
bool der_length(uint32_t length, long *n) {
    // Where long has 32 bits, a length of 2147483648 or more would not fit the cast below. Where
    // it has 64, every uint32_t fits and the test is not needed.
    if constexpr (sizeof(long) <= sizeof(uint32_t)) {
        if (length > static_cast<uint32_t>(LONG_MAX)) {
            return false;
        }
    }
    *n = static_cast<long>(length);
    return true;
}

// Finds the key's type from the DER itself. Null means that it did not parse, was too long or had
// bytes left over; the caller is not told which.
PkeyPtr parse_key(const unsigned char *data, uint32_t length) {
    long n = 0;
    if (!der_length(length, &n)) {
        return nullptr;
    }
    // d2i moves the pointer it is given past what it read, so it gets a copy and data stays put
    // for the comparison.
    const unsigned char *p = data;
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, n));
    // For a 121-byte key in a 125-byte record p stops at data + 121, so the key is dropped
    // although it parsed.
    if (p != data + length) {
        key.reset();
    }
    return key;
}

// The same rules as parse_key, for an X.509 certificate: one DER object that fills the record, or
// null.
X509Ptr parse_cert(const unsigned char *data, uint32_t length) {
    long n = 0;
    if (!der_length(length, &n)) {
        return nullptr;
    }
    const unsigned char *p = data;
    X509Ptr cert(d2i_X509(nullptr, &p, n));
    if (p != data + length) {
        cert.reset();
    }
    return cert;
}

// A zero length means "not given", whatever the data pointer holds. A length with null data still
// counts as given, so check_material must refuse that before anything reads the data.
bool given(const OSPTPRIVATEKEY *key) {
    return key != nullptr && key->PrivateKeyLength > 0;
}
bool given(const OSPT_CERT *cert) {
    return cert != nullptr && cert->CertDataLength > 0;
}

// The provider keeps its own bytes, so the caller may free or reuse its buffers once
// OSPPProviderNew returns.
Bytes copy_of(const unsigned char *data, uint32_t length) {
    return Bytes(data, data + length);
}

// Borrowed pointers, good only for the length of the OSPPProviderNew call; whatever must outlast
// it is copied into the Provider. It is filled by position, so the order of the fields must match
// the initialiser there.
struct Arguments {
    unsigned spnumber;
    const char **spurls;
    const unsigned long *msgcounts;
    const char *auditurl;
    const OSPTPRIVATEKEY *privatekey;
    const OSPT_CERT *localcert;
    unsigned cacertnumber;
    const OSPT_CERT **cacerts;
    int localvalidation;
    osptk::HttpSettings http;
    const char *customerid;
    const char *deviceid;
};

// The service point list; on success it is in *provider.
int check_service_points(const Arguments &a, Provider *provider) {
    // Tested before the list is touched, because spnumber bounds the loop below and the copy of
    // msgcounts in copy_rest.
    if (a.spnumber == 0 || a.spnumber > kMaxServicePoints) {
        return refused(OSPC_ERR_PROV_BAD_SPNUMBER,
                       std::to_string(a.spnumber) + " service points, where 1 to " +
                           std::to_string(kMaxServicePoints) + " may be given");
    }
    if (a.spurls == nullptr) {
        return refused(OSPC_ERR_PROV_BAD_ARGS, "no list of service point URLs");
    }
    for (unsigned i = 0; i < a.spnumber; ++i) {
        if (a.spurls[i] == nullptr) {
            return refused(OSPC_ERR_PROV_BAD_ARGS,
                           "service point " + std::to_string(i + 1) + " has no URL");
        }
        Scheme scheme{};
        if (!scheme_of(a.spurls[i], &scheme)) {
            return refused(OSPC_ERR_PROV_BAD_URL,
                           "service point " + std::to_string(i + 1) + " " +
                               osptk::shown_url(a.spurls[i]) +
                               ": not a URL the toolkit reaches (file:, http:// or https://)");
        }
        // The transport stays null for now: load_route_tables sets it for a file: service point,
        // provider_new for a server. If a later check fails, the whole provider is dropped, so a
        // half-filled list is never seen.
        provider->service_points.push_back(
            {a.spurls[i], scheme, nullptr,
             scheme == Scheme::File ? nullptr : std::make_unique<osptk::Health>(),
             std::make_unique<osptk::ServicePointStats>(), std::make_unique<osptk::Repeats>()});
    }
    return 0;
}

// Runs for every provider, so the values must be in range even when all its service points are
// file: ones.
int check_settings(const osptk::HttpSettings &http) {
    // ssl_lifetime and persistence take any value.
    struct Checked {
        const char *name; // as osp.conf names it
        int value;
        Range range;
    };
    const Checked checked[] = {{"http-max-connections", http.max_connections, kMaxConnections},
                               {"http-retry-delay", http.retry_delay, kRetryDelay},
                               {"http-retry-limit", http.retry_limit, kRetryLimit},
                               {"http-timeout", http.timeout, kTimeout}};
    // The first value out of range decides the message: a timeout of 100 gives "http-timeout 100
    // is out of its range 200 to 60000".
    for (const Checked &c : checked) {
        if (!c.range.holds(c.value)) {
            return refused(OSPC_ERR_PROV_BAD_SETTING,
                           std::string(c.name) + " " + std::to_string(c.value) +
                               " is out of its range " + std::to_string(c.range.low) + " to " +
                               std::to_string(c.range.high));
        }
    }
    return 0;
}

// Pointers are checked first, then each item is parsed, then the items are checked against each
// other. The parsed objects serve only these checks and are freed on return; copy_rest stores the
// DER bytes. Whatever is given must parse, even when no service point is https.
int check_material(const Arguments &a, const Provider &provider) {
    if (a.cacertnumber > 0 && a.cacerts == nullptr) {
        return refused(OSPC_ERR_PROV_BAD_ARGS,
                       std::to_string(a.cacertnumber) + " CA certificates and no list of them");
    }
    for (unsigned i = 0; i < a.cacertnumber; ++i) {
        // The null test must come first, as given() is also false for a null entry. An entry of
        // zero length passes, with or without data.
        if (a.cacerts[i] == nullptr || (given(a.cacerts[i]) && a.cacerts[i]->CertData == nullptr)) {
            return refused(OSPC_ERR_PROV_BAD_ARGS,
                           nth_ca(i) + (a.cacerts[i] == nullptr ? " is missing"
                                                                : " has a length and no data"));
        }
    }
    if (given(a.privatekey) && a.privatekey->PrivateKeyData == nullptr) {
        return refused(OSPC_ERR_PROV_BAD_ARGS, "private key has a length and no data");
    }
    if (given(a.localcert) && a.localcert->CertData == nullptr) {
        return refused(OSPC_ERR_PROV_BAD_ARGS, "local certificate has a length and no data");
    }

    // Declared before the key and the certificate, so it is destroyed after them and covers each
    // return below, as well as the entry that a key mismatch leaves on the queue.
    OpenSslErrorScope errors;
    PkeyPtr key;
    if (given(a.privatekey)) {
        key = parse_key(a.privatekey->PrivateKeyData, a.privatekey->PrivateKeyLength);
        if (!key) {
            return refused(OSPC_ERR_PROV_BAD_KEY,
                           "private key (" + std::to_string(a.privatekey->PrivateKeyLength) +
                               " bytes) is not a DER private key");
        }
    }
    X509Ptr cert;
    if (given(a.localcert)) {
        cert = parse_cert(a.localcert->CertData, a.localcert->CertDataLength);
        if (!cert) {
            return refused(OSPC_ERR_PROV_BAD_CERT, "local certificate (" +
                                                       std::to_string(a.localcert->CertDataLength) +
                                                       " bytes) is not a DER certificate");
        }
    }
    // An empty entry in the list is a CA certificate not given, as with the key.
    unsigned cas = 0;
    // Counts the certificates really given, not the list's length: three entries with the middle
    // one empty give 2. A list of empty entries gives 0, which an https service point does not
    // accept.
    for (unsigned i = 0; i < a.cacertnumber; ++i) {
        if (!given(a.cacerts[i])) {
            continue;
        }
        if (!parse_cert(a.cacerts[i]->CertData, a.cacerts[i]->CertDataLength)) {
            return refused(OSPC_ERR_PROV_BAD_CERT,
                           nth_ca(i) + " (" + std::to_string(a.cacerts[i]->CertDataLength) +
                               " bytes) is not a DER certificate");
        }
        ++cas;
    }
    // Needs both; a key or a certificate alone passes here and is refused below only if a service
    // point is https.
    if (key && cert && X509_check_private_key(cert.get(), key.get()) != 1) {
        return refused(OSPC_ERR_PROV_KEY_MISMATCH,
                       "the local certificate is not of the private key given");
    }
    for (const osptk::ServicePoint &sp : provider.service_points) {
        if (sp.scheme == Scheme::Https && (!key || !cert || cas == 0)) {
            std::string missing;
            // Names everything absent at once: with no key and no CA certificate, missing becomes
            // "private key, CA certificate".
            for (const auto &[absent, item] :
                 {std::pair{!key, "private key"}, std::pair{!cert, "local certificate"},
                  std::pair{cas == 0, "CA certificate"}}) {
                if (absent) {
                    missing += (missing.empty() ? "" : ", ") + std::string(item);
                }
            }
            return refused(OSPC_ERR_PROV_NO_TLS_MATERIAL,
                           osptk::shown_url(sp.url) +
                               " is https, and what TLS needs was not given: " + missing);
        }
    }
    return 0;
}

// Done last, being the costliest check: it reads files.
int load_route_tables(Provider *provider) {
    // Needs the list that check_service_points filled. Each file: service point gets a transport
    // of its own, while servers are left for provider_new.
    for (osptk::ServicePoint &sp : provider->service_points) {
        if (sp.scheme != Scheme::File) {
            continue;
        }
        std::string path;
        std::string why;
        std::shared_ptr<const osptk::RouteTable> table =
            osptk::load_route_table(sp.url, &path, &why);
        if (!table) {
            osptk::log_line(OSPTK_LOG_WARNING, "route table refused: " + why);
            return OSPC_ERR_PROV_BAD_ROUTE_TABLE;
        }
        // Named now, while the path means what it meant when the table was read; opened only
        // when the first usage indication comes.
        sp.transport = std::make_shared<osptk::TableTransport>(
            std::move(table), osptk::usage_file_for(osptk::usage_path_of(path)));
    }
    return 0;
}

// Relies on the checks having passed: it reads the lists and data without testing them again. It
// must run before HttpTransport::make, which takes the settings, key and certificates from the
// provider rather than from the arguments.
void copy_rest(const Arguments &a, Provider *provider) {
    provider->msgcounts_given = a.msgcounts != nullptr;
    if (a.msgcounts != nullptr) {
        // The caller's array must hold spnumber counts, one for each service point; its length
        // cannot be checked.
        provider->msgcounts.assign(a.msgcounts, a.msgcounts + a.spnumber);
    }
    // A std::string cannot be assigned from a null pointer, so null is replaced here and for the
    // two ids below.
    provider->audit_url = a.auditurl != nullptr ? a.auditurl : "";
    if (given(a.privatekey)) {
        provider->private_key =
            copy_of(a.privatekey->PrivateKeyData, a.privatekey->PrivateKeyLength);
    }
    if (given(a.localcert)) {
        provider->local_cert = copy_of(a.localcert->CertData, a.localcert->CertDataLength);
    }
    // One entry per list element, empty for one not given, so positions stay as the caller's.
    for (unsigned i = 0; i < a.cacertnumber; ++i) {
        // With the second of three entries not given, ca_certs still has three elements and the
        // third keeps index 2.
        provider->ca_certs.push_back(
            given(a.cacerts[i]) ? copy_of(a.cacerts[i]->CertData, a.cacerts[i]->CertDataLength)
                                : Bytes{});
    }
    provider->local_validation = a.localvalidation;
    provider->http = a.http;
    provider->customer_id = a.customerid != nullptr ? a.customerid : "";
    provider->device_id = a.deviceid != nullptr ? a.deviceid : "";
}

// Builds the whole record privately and puts it in the table as the last step, so no other thread
// can find a provider half made. *out is written only on success.
int provider_new(const Arguments &a, OSPTPROVHANDLE *out) {
    osptk::State &s = osptk::state();
    // An early way out that saves the parsing and file reading; the answer that counts is the
    // second test, under the lock.
    if (!s.initialised.load()) {
        return refused(OSPC_ERR_OSPINIT_STATE, "the toolkit is not initialised (OSPPInit)");
    }
    if (out == nullptr) {
        return refused(OSPC_ERR_PROV_BAD_ARGS, "nowhere to put the provider's handle");
    }
    // Checking and copying, key parsing and route tables included, happen outside the lock.
    auto provider = std::make_shared<Provider>();
    // Comes first because check_material and load_route_tables go through the service points it
    // stores. Each step returns 0 or the error to hand back.
    if (int error = check_service_points(a, provider.get())) {
        return error;
    }
    if (int error = check_settings(a.http)) {
        return error;
    }
    if (int error = check_material(a, *provider)) {
        return error;
    }
    if (int error = load_route_tables(provider.get())) {
        return error;
    }
    copy_rest(a, provider.get());
    // A provider with route tables alone gets neither transport nor spool, which is why the
    // destructor and OSPPProviderDelete test http_transport for null.
    if (std::any_of(provider->service_points.begin(), provider->service_points.end(),
                    [](const osptk::ServicePoint &sp) { return sp.scheme != Scheme::File; })) {
        int error = 0;
        provider->http_transport =
            osptk::HttpTransport::make(provider->http, provider->private_key, provider->local_cert,
                                       provider->ca_certs, &error);
        if (!provider->http_transport) {
            return refused(error, error == OSPC_ERR_PROV_BAD_CERT
                                      ? "the key material cannot be handed to the TLS library"
                                      : "the HTTP library cannot be started");
        }
        // All servers share the one transport; a file: service point keeps the one
        // load_route_tables gave it.
        for (osptk::ServicePoint &sp : provider->service_points) {
            if (sp.scheme != Scheme::File) {
                sp.transport = provider->http_transport;
            }
        }
        // Opened once every service point has its transport. The outlet is made from the record
        // itself, whose address stays the same when the shared_ptr is moved into the table below.
        // A null spool is no error: the provider is then made without one.
        provider->spool = osptk::Spool::open(osptk::outlet_of(*provider));
        if (provider->spool) {
            provider->spool->start(); // delivery reads provider->spool
        }
    }

    // Exclusive, so that the test and the insertion are one step. A cleanup either came before and
    // is noticed here, or comes after and clears this provider with the others.
    std::unique_lock guard(s.lock);
    if (!s.initialised.load()) {
        // Released before logging, so that neither the log line nor the destruction of the refused
        // provider holds up other calls.
        guard.unlock();
        return refused(OSPC_ERR_OSPINIT_STATE, "the toolkit was cleaned up meanwhile");
    }
    // The table owns the record from here on, and provider must not be used after the move.
    OSPTPROVHANDLE handle = s.providers.insert(std::move(provider));
    if (handle == osptk::kNoHandle) {
        guard.unlock();
        // The shift gives the table's size: 1 << 6 is 64.
        return refused(OSPC_ERR_PROV_NO_ROOM, "the provider table is full (" +
                                                  std::to_string(1u << osptk::kProviderIndexBits) +
                                                  " providers)");
    }
    *out = handle;
    return 0;
}

} // namespace

extern "C" OSPT_API int
OSPPProviderNew(unsigned spnumber, const char **spurls, const unsigned long *msgcounts,
                const char *auditurl, const OSPTPRIVATEKEY *privatekey, const OSPT_CERT *localcert,
                unsigned cacertnumber, const OSPT_CERT **cacerts, int localvalidation,
                int ssllifetime, int httpmaxconnections, int httppersistence, int httpretrydelay,
                int httpretrylimit, int httptimeout, const char *customerid, const char *deviceid,
                OSPTPROVHANDLE *provider) noexcept {
    // No error means "out of memory"; the nearest is that there was no room for the provider.
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, spnumber, cacertnumber, localvalidation, ssllifetime,
                       httpmaxconnections, httppersistence, httpretrydelay, httpretrylimit,
                       httptimeout)([&]() -> int {
        // Filled by position, and the six values of the inner braces are all int: two of them
        // swapped would still compile and set the wrong setting.
        Arguments a{spnumber,
                    spurls,
                    msgcounts,
                    auditurl,
                    privatekey,
                    localcert,
                    cacertnumber,
                    cacerts,
                    localvalidation,
                    {ssllifetime, httpmaxconnections, httppersistence, httpretrydelay,
                     httpretrylimit, httptimeout},
                    customerid,
                    deviceid};
        // Caught here so that running out of memory also leaves a log line. The half-made provider
        // has been destroyed by the time the handler runs.
        try {
            return provider_new(a, provider);
        } catch (const std::bad_alloc &) {
            return refused(OSPC_ERR_NO_MEMORY, "out of memory");
        }
    });
}

extern "C" OSPT_API int OSPPProviderDelete(OSPTPROVHANDLE provider, int timelimit) noexcept {
    // No request in flight is waited for: its exchange is abandoned at once (a lookup fails, a
    // report is spooled), so that unloading never waits for a server. One still running on
    // another thread keeps the provider's record, transport and all, alive until it returns.
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, provider, timelimit)([&]() -> int {
        osptk::State &s = osptk::state();
        // Declared outside the block so that this reference is dropped after the lock is released;
        // if it is the last, ~Provider, which stops the spool, runs without the lock.
        std::shared_ptr<Provider> gone;
        {
            // OSPPTransactionNew holds this lock shared while it looks up the provider and
            // inserts, so no transaction can join the provider between the two erasures.
            std::lock_guard guard(s.lock);
            // Null for a handle that names no provider, so deleting the same one twice gives the
            // error the second time.
            gone = s.providers.erase(provider);
            if (!gone) {
                return OSPC_ERR_PROV_INVALID_HANDLE;
            }
            s.transactions.erase_if(
                [&](const osptk::Transaction &t) { return t.provider == provider; });
        }
        // Exchanges in flight on other threads end now: a lookup fails, a report is spooled.
        if (gone->http_transport) {
            // Done after the lock is released, on a record no new transaction can reach any more.
            gone->http_transport->abandon();
        }
        return 0;
    });
}
