// The OSP toolkit core: set-up and tear-down, Base64, providers, transactions and the test
// switches. Key material is made here with OpenSSL, never kept in the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "osptk_test.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Handle output variables start with this value, so a test can tell that a refused call left its
// output alone. Successful calls are expected to give handles above 0, and a negative start value
// cannot be mistaken for one of those.
constexpr int32_t kSentinel = -12345;

// A route table that exists and is valid, for providers whose routing is not the point.
const std::string kNoRoutesPath = ZELKOR_FIXTURES "/osptk/no_routes.xml";
// The scheme and the path are kept apart because one provider case joins the same path to a
// differently cased scheme, "FiLe:".
const std::string kNoRoutes = "file:" + kNoRoutesPath;

// ---- Key material -------------------------------------------------------------------------

struct PkeyFree {
    // unique_ptr calls its deleter only for a non-null pointer, so a failed OpenSSL allocation can
    // be wrapped first and checked afterwards.
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Throws instead of using a gtest assertion, because the helpers below return values and a fatal
// ASSERT compiles only in a function returning void. The exception leaves material() and fails
// whichever test asked for the keys.
void require(bool ok, const char *what) {
    if (!ok) {
        throw std::runtime_error(std::string("making test key material: ") + what);
    }
}

// Runs an OpenSSL i2d function twice: with a null output it returns the length needed, then it
// writes into a buffer of exactly that size. Zero or a negative length is taken as failure. Encode
// is a lambda wrapping the i2d call, so one helper serves keys, PKCS#8 records and certificates.
template <class T, class Encode> Bytes der_of(T *object, Encode encode) {
    int n = encode(object, nullptr);
    require(n > 0, "DER length");
    Bytes out(static_cast<size_t>(n));
    // The i2d functions move the pointer they are given past what they wrote. This separate
    // variable takes that movement, while out still owns the start of the buffer.
    unsigned char *p = out.data();
    require(encode(object, &p) == n, "DER encoding");
    return out;
}

PkeyPtr make_key() {
    PkeyPtr key(EVP_RSA_gen(2048));
    require(key != nullptr, "RSA key");
    return key;
}

// Builds the smallest certificate these tests need: version, serial, validity, key and names. The
// key is borrowed; the certificate takes its own reference to the public half, so the caller still
// frees the key. The signature comes last because it covers all the fields set before it.
X509Ptr make_self_signed(EVP_PKEY *key) {
    X509Ptr cert(X509_new());
    require(cert != nullptr, "X509_new");
    // The version field counts from zero, so 2 means X.509 version 3.
    require(X509_set_version(cert.get(), 2) == 1, "version");
    require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
    require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr, "not before");
    // The certificate is valid for one hour from the moment it is made. The material is built once
    // per process, so a run lasting longer than that would be working with an expired certificate.
    require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) != nullptr, "not after");
    require(X509_set_pubkey(cert.get(), key) == 1, "public key");
    // This pointer belongs to the certificate and must not be freed. Entries added through it
    // change the subject in place.
    X509_NAME *name = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("osptk test"), -1,
                                       -1, 0) == 1,
            "subject");
    // Using the subject as issuer too makes the certificate its own issuer, which is why the same
    // bytes can be passed as the CA certificate.
    require(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    require(X509_sign(cert.get(), key, EVP_sha256()) > 0, "signature");
    return cert;
}

struct Material {
    Bytes key;       // OpenSSL's traditional (PKCS#1) form
    Bytes key_pkcs8; // the same key as PKCS#8
    Bytes cert;      // self-signed with key; also serves as the CA certificate
    Bytes other_key; // belongs to no certificate here
};

// The static local is built on the first call and shared by all later ones, so the two RSA keys
// are generated once per process. C++ makes this initialisation thread-safe, and if a helper
// throws, the next call tries again. Callers get a const reference that stays valid for the whole
// run and copy the fields they want to change.
const Material &material() {
    static const Material m = [] {
        PkeyPtr key = make_key();
        // A second valid key of the same kind. It parses without trouble, so a refusal of it has
        // to come from comparing it with the certificate and not from decoding.
        PkeyPtr other = make_key();
        X509Ptr cert = make_self_signed(key.get());
        Material out;
        out.key =
            der_of(key.get(), [](EVP_PKEY *k, unsigned char **p) { return i2d_PrivateKey(k, p); });
        // EVP_PKEY2PKCS8 returns a new object, which this pointer frees. The deleter is passed as
        // a function pointer, so it must be given beside the object.
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, void (*)(PKCS8_PRIV_KEY_INFO *)> p8(
            EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
        require(p8 != nullptr, "PKCS#8");
        out.key_pkcs8 = der_of(p8.get(), [](PKCS8_PRIV_KEY_INFO *k, unsigned char **p) {
            return i2d_PKCS8_PRIV_KEY_INFO(k, p);
        });
        out.cert = der_of(cert.get(), [](X509 *c, unsigned char **p) { return i2d_X509(c, p); });
        out.other_key = der_of(other.get(),
                               [](EVP_PKEY *k, unsigned char **p) { return i2d_PrivateKey(k, p); });
        return out;
    }();
    return m;
}

// Copies the characters without the terminating NUL, so the record length is that of the text
// alone.
Bytes bytes_of(const char *text) {
    return Bytes(text, text + strlen(text));
}

// Takes its argument by value and so leaves the shared material untouched. The result is a
// complete DER object followed by one extra byte; it is refused only if the parser also checks
// that the whole record was used up.
Bytes with_trailing_byte(Bytes b) {
    b.push_back(0);
    return b;
}

// Keeps the first half, rounded down. The outer DER header still announces the full length, so the
// data ends before the object does.
Bytes truncated(Bytes b) {
    b.resize(b.size() / 2);
    return b;
}

// ---- Provider arguments ---------------------------------------------------------------------

// The 18 arguments of OSPPProviderNew, valid by default, kept so that call() hands the toolkit
// pointers into this object's own buffers.
struct ProviderArgs {
    std::vector<std::string> urls{kNoRoutes};
    // Set this to make the count passed to the toolkit disagree with the list, such as a count of
    // 0 with one URL present.
    std::optional<unsigned> spnumber; // default: urls.size()
    bool no_url_list = false;
    // An index into urls. It must be below urls.size(), because call() writes to that element
    // without checking.
    std::optional<size_t> null_url;       // this URL passed as NULL
    std::vector<unsigned long> msgcounts; // empty: NULL
    std::optional<std::string> audit{"http://audit.example.net/osp"};
    std::optional<Bytes> key;   // nullopt: NULL record
    bool key_null_data = false; // the record's data NULL, its length kept
    std::optional<Bytes> cert;  // nullopt: NULL record
    std::vector<Bytes> cas;
    // Overrides the count without changing cas. It has no effect when null_ca_entry is set, since
    // call() then passes the length of the pointer list.
    std::optional<unsigned> cacertnumber; // default: cas.size()
    bool no_ca_list = false;
    bool null_ca_entry = false;
    // Needs at least one entry in cas, because call() takes the front record to clear its pointer.
    bool null_ca_data = false; // the first CA record's data NULL, its length kept
    int localvalidation = 1;
    int ssllifetime = 300;
    int maxconnections = 20;
    int persistence = 60;
    int retrydelay = 0;
    int retrylimit = 2;
    int timeout = 10000;
    std::optional<std::string> customer{"1234"};
    std::optional<std::string> device{"5678"};

    // The count follows the list unless a test overrides it, so a change to urls needs no second
    // edit. An override of 0 is used as 0, since value_or looks at whether a value is present and
    // not at the value.
    unsigned sp_count() const { return spnumber.value_or(static_cast<unsigned>(urls.size())); }
    unsigned ca_count() const { return cacertnumber.value_or(static_cast<unsigned>(cas.size())); }

    // Turns the fields into the C arrays and records that OSPPProviderNew takes. Those arrays are
    // locals and vanish when this returns, while the strings and key bytes they point to live on
    // in this object. That lets a test overwrite the bytes afterwards and see whether the provider
    // kept copies. The return code is passed on unchanged, and out may be null.
    int call(OSPTPROVHANDLE *out) {
        std::vector<const char *> url_ptrs;
        for (const std::string &u : urls) {
            url_ptrs.push_back(u.c_str());
        }
        if (null_url) {
            // Applied after the list is complete, so the count is the same and just this one entry
            // is missing.
            url_ptrs[*null_url] = nullptr;
        }
        OSPTPRIVATEKEY key_rec{};
        if (key) {
            // With key_null_data the pointer is null but the length stays. That is a different
            // input from an absent record and from a record of length 0, and the tests expect a
            // different answer for it.
            key_rec = {key_null_data ? nullptr : key->data(), static_cast<uint32_t>(key->size())};
        }
        OSPT_CERT cert_rec{};
        if (cert) {
            cert_rec = {cert->data(), static_cast<uint32_t>(cert->size())};
        }
        std::vector<OSPT_CERT> ca_recs;
        for (Bytes &c : cas) {
            ca_recs.push_back({c.data(), static_cast<uint32_t>(c.size())});
        }
        if (null_ca_data) {
            ca_recs.front().CertData = nullptr;
        }
        // Pointers into ca_recs are taken in a second loop, once that vector has stopped growing.
        // Taking them while it was being filled would leave them dangling whenever a push_back
        // moved the records.
        std::vector<const OSPT_CERT *> ca_ptrs;
        for (const OSPT_CERT &c : ca_recs) {
            ca_ptrs.push_back(&c);
        }
        // The null entry goes after the real ones, and the count passed below grows with it. With
        // one CA certificate the toolkit gets a count of 2 and meets the null second.
        if (null_ca_entry) {
            ca_ptrs.push_back(nullptr);
        }
        return OSPPProviderNew(
            sp_count(), no_url_list ? nullptr : url_ptrs.data(),
            msgcounts.empty() ? nullptr : msgcounts.data(), audit ? audit->c_str() : nullptr,
            key ? &key_rec : nullptr, cert ? &cert_rec : nullptr,
            null_ca_entry ? static_cast<unsigned>(ca_ptrs.size()) : ca_count(),
            no_ca_list ? nullptr : ca_ptrs.data(), localvalidation, ssllifetime, maxconnections,
            persistence, retrydelay, retrylimit, timeout, customer ? customer->c_str() : nullptr,
            device ? device->c_str() : nullptr, out);
    }

    // The call record entry this call makes.
    std::string recorded() const {
        std::string out = "OSPPProviderNew(";
        // Just the nine integers go into the entry, in argument order. URLs, key material, message
        // counts, identifiers and the output pointer leave no trace in it.
        for (int v : {static_cast<int>(sp_count()), static_cast<int>(ca_count()), localvalidation,
                      ssllifetime, maxconnections, persistence, retrydelay, retrylimit, timeout}) {
            out += std::to_string(v) + ",";
        }
        // Overwrites the last comma with the closing bracket. A default object gives
        // "OSPPProviderNew(1,0,1,300,20,60,0,2,10000)".
        out.back() = ')';
        return out;
    }
};

// A complete set of https arguments: the key, its certificate, and that same certificate as the
// CA. Tests start from this and spoil one part, so an error can be put down to that part.
ProviderArgs https_args() {
    ProviderArgs a;
    a.urls = {"https://osp.example.net/osp"};
    a.key = material().key;
    a.cert = material().cert;
    a.cas = {material().cert};
    return a;
}

// Makes a provider with the default arguments and expects success. It returns a handle, so it
// cannot use ASSERT; if creation fails it returns whatever is in p, which is the negative sentinel
// when the call left it alone, and later checks on the handle then fail as well.
OSPTPROVHANDLE new_provider() {
    ProviderArgs a;
    OSPTPROVHANDLE p = kSentinel;
    EXPECT_EQ(a.call(&p), 0);
    return p;
}

// ---- Fixtures -------------------------------------------------------------------------------

// Starts and ends with the toolkit uninitialised and every switch cleared.
class Fresh : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset comes before the clean-up because a failure forced on OSPPCleanup would
        // otherwise make it return that error without cleaning up.
        osptk_test_reset();
        ASSERT_EQ(OSPPCleanup(), 0);
    }
    void TearDown() override {
        // The same order as in SetUp, and for the same reason. A test may therefore end with
        // forced failures, live providers or recording still on without affecting the next test.
        osptk_test_reset();
        OSPPCleanup();
    }
};

class Toolkit : public Fresh {
  protected:
    // Adds software-mode initialisation to the clean start. TearDown is inherited, so the toolkit
    // is taken down again by the clean-up in Fresh.
    void SetUp() override {
        Fresh::SetUp();
        ASSERT_EQ(OSPPInit(0), 0);
    }
};

// ---- Init and cleanup -----------------------------------------------------------------------

TEST_F(Fresh, InitFollowsTheHardwareSwitch) {
    struct Case {
        const char *name;
        bool hardware_present;
        OSPTBOOL hardware;
        int expected;
    };
    // The value 2 shows that a non-zero argument other than 1 also asks for hardware. The last
    // case shows that hardware being present does not get in the way of a software start.
    const Case cases[] = {
        {"software", false, 0, 0},
        {"hardware asked, none present", false, 1, OSPC_ERR_OSPINIT_HARDWARE},
        {"hardware asked as 2, none present", false, 2, OSPC_ERR_OSPINIT_HARDWARE},
        {"hardware asked and present", true, 1, 0},
        {"software with hardware present", true, 0, 0},
    };
    for (const Case &c : cases) {
        // Without this, a toolkit left running by the previous case would make OSPPInit return 0
        // whatever the hardware switch says. It also removes the provider that the previous case
        // may have created.
        ASSERT_EQ(OSPPCleanup(), 0) << c.name;
        osptk_test_set_hardware(c.hardware_present);
        EXPECT_EQ(OSPPInit(c.hardware), c.expected) << c.name;
        EXPECT_EQ(osptk_test_initialised(), c.expected == 0) << c.name;
        OSPTPROVHANDLE p = kSentinel;
        // Creating a provider is a second witness of the state: it must succeed after a good
        // start, and be refused with the state error after a failed one.
        EXPECT_EQ(ProviderArgs().call(&p), c.expected == 0 ? 0 : OSPC_ERR_OSPINIT_STATE) << c.name;
    }
}

TEST_F(Fresh, InitWhileInitialisedIsHarmless) {
    ASSERT_EQ(OSPPInit(0), 0);
    OSPTPROVHANDLE p = new_provider();
    // Hardware 1 is asked for with none present, which is an error on a first start. Here it must
    // return 0, since a running toolkit does not look at the argument again. The provider count
    // shows that the repeated call did not rebuild the tables.
    for (OSPTBOOL hardware : {0, 1}) {
        EXPECT_EQ(OSPPInit(hardware), 0) << "hardware " << hardware;
        EXPECT_TRUE(osptk_test_initialised()) << "hardware " << hardware;
        EXPECT_EQ(osptk_test_live_providers(), 1) << "hardware " << hardware;
    }
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// SetUp has already cleaned up once, so this is a second clean-up in a row with nothing
// initialised between them.
TEST_F(Fresh, CleanupWhenNotInitialisedSucceeds) {
    EXPECT_EQ(OSPPCleanup(), 0);
    EXPECT_FALSE(osptk_test_initialised());
}

TEST_F(Toolkit, CleanupDeletesEverything) {
    std::vector<OSPTPROVHANDLE> providers;
    std::vector<OSPTTRANHANDLE> transactions;
    // Three providers with two transactions each, hence the counts of 3 and 6 below. Using several
    // of both shows that clean-up goes through the whole of each table.
    for (int i = 0; i < 3; ++i) {
        providers.push_back(new_provider());
        for (int j = 0; j < 2; ++j) {
            OSPTTRANHANDLE t = kSentinel;
            ASSERT_EQ(OSPPTransactionNew(providers.back(), &t), 0);
            transactions.push_back(t);
        }
    }
    ASSERT_EQ(osptk_test_live_providers(), 3);
    ASSERT_EQ(osptk_live_transactions(), 6);

    EXPECT_EQ(OSPPCleanup(), 0);
    EXPECT_FALSE(osptk_test_initialised());
    EXPECT_EQ(osptk_test_live_providers(), 0);
    EXPECT_EQ(osptk_live_transactions(), 0);
    OSPTPROVHANDLE p = kSentinel;
    EXPECT_EQ(ProviderArgs().call(&p), OSPC_ERR_OSPINIT_STATE);
    EXPECT_EQ(p, kSentinel);

    // Handles from before stay refused once the toolkit is back, even as slots are reused.
    ASSERT_EQ(OSPPInit(0), 0);
    // The new provider and transaction exist before the old handles are tried. An old handle that
    // matched by slot alone would then hit a live object and succeed, instead of being refused
    // because the slot was empty.
    OSPTPROVHANDLE fresh = new_provider();
    OSPTTRANHANDLE fresh_t = kSentinel;
    ASSERT_EQ(OSPPTransactionNew(fresh, &fresh_t), 0);
    for (OSPTPROVHANDLE old : providers) {
        EXPECT_NE(old, fresh) << "provider " << old;
        OSPTTRANHANDLE t = kSentinel;
        EXPECT_EQ(OSPPTransactionNew(old, &t), OSPC_ERR_PROV_INVALID_HANDLE) << "provider " << old;
        EXPECT_EQ(OSPPProviderDelete(old, 0), OSPC_ERR_PROV_INVALID_HANDLE) << "provider " << old;
    }
    for (OSPTTRANHANDLE old : transactions) {
        EXPECT_NE(old, fresh_t) << "transaction " << old;
        EXPECT_EQ(OSPPTransactionDelete(old), OSPC_ERR_TRAN_INVALID_HANDLE)
            << "transaction " << old;
    }
    // Still one of each: none of the refused calls above created a transaction or deleted one of
    // the new objects.
    EXPECT_EQ(osptk_test_live_providers(), 1);
    EXPECT_EQ(osptk_live_transactions(), 1);
}

// ---- Base64 ---------------------------------------------------------------------------------

struct Decoded {
    int rc;
    unsigned len;
    Bytes buffer; // the whole buffer, guard bytes included
};

// Decodes into a buffer of capacity bytes followed by guard bytes, all preset.
Decoded decode(const char *text, unsigned textlen, unsigned capacity) {
    // The length goes in as the capacity and comes out as the number of bytes decoded. The 16
    // guard bytes also keep the pointer non-null when the capacity is 0, so that case tests a lack
    // of room and not a missing buffer.
    Decoded d{0, capacity, Bytes(capacity + 16, 0xAA)};
    d.rc = OSPPBase64Decode(text, textlen, d.buffer.data(), &d.len);
    return d;
}

// Takes the length from the string object, so texts with a NUL inside reach the decoder whole.
// Calls with a literal and a capacity alone come here too.
Decoded decode(const std::string &text, unsigned capacity) {
    return decode(text.data(), static_cast<unsigned>(text.size()), capacity);
}

TEST(Base64, DecodesKnownTexts) {
    struct Case {
        const char *name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"one byte", "Zg==", "f"},
        {"two bytes", "Zm8=", "fo"},
        {"three bytes", "Zm9v", "foo"},
        {"four bytes", "Zm9vYg==", "foob"},
        {"five bytes", "Zm9vYmE=", "fooba"},
        {"six bytes", "Zm9vYmFy", "foobar"},
        {"line feeds", "Zm9v\nYmFy\n", "foobar"},
        {"CR LF", "Zm9v\r\nYmFy\r\n", "foobar"},
        {"only a line break", "\r\n", ""},
        {"binary", "AP8A", std::string("\0\xff\0", 3)},
    };
    // The exact capacity shows that padding is counted out before the room is checked: "Zg==" must
    // fit in 1 byte although a full group gives 3. For the empty texts the exact capacity is 0,
    // and the call must still succeed.
    for (const Case &c : cases) {
        // Exactly the room needed, and plenty.
        for (unsigned capacity : {static_cast<unsigned>(c.expected.size()), 64u}) {
            Decoded d = decode(c.text, capacity);
            ASSERT_EQ(d.rc, 0) << c.name << ", capacity " << capacity;
            ASSERT_EQ(d.len, c.expected.size()) << c.name << ", capacity " << capacity;
            EXPECT_EQ(std::string(d.buffer.begin(), d.buffer.begin() + d.len), c.expected)
                << c.name << ", capacity " << capacity;
            // Looks at everything after the decoded bytes, which includes unused room as well as
            // the guard. Even with 64 bytes free, the decoder may write no further than its
            // result.
            EXPECT_TRUE(std::all_of(d.buffer.begin() + d.len, d.buffer.end(),
                                    [](unsigned char b) { return b == 0xAA; }))
                << c.name << ", capacity " << capacity;
        }
    }
}

TEST(Base64, DecodesWhatOpenSslEncodes) {
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 random(7);
    // The sizes 1, 2 and 3 cover both kinds of padding and none. The sizes 47, 48 and 49 lie
    // around the 48 input bytes that fill one line of 64 characters, and 1000 gives many lines.
    for (size_t size : {1u, 2u, 3u, 47u, 48u, 49u, 1000u}) {
        Bytes original(size);
        for (unsigned char &b : original) {
            b = static_cast<unsigned char>(random());
        }
        // One line, and the line-broken form (64 characters a line) of EVP_EncodeUpdate.
        std::string one_line(4 * ((size + 2) / 3) + 1, '\0');
        // EVP_EncodeBlock also writes a terminating NUL, which is what the extra byte in the size
        // is for. It returns the length without that NUL, so this resize drops it.
        one_line.resize(
            static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(one_line.data()),
                                                original.data(), static_cast<int>(size))));
        // Room for the characters, the line feeds and the terminator, with space to spare. For
        // 1000 bytes that is 1336 + 20 + 80 = 1436, while 1336 characters, 21 line feeds and a NUL
        // need 1358.
        std::string broken(one_line.size() + one_line.size() / 64 + 80, '\0');
        std::unique_ptr<EVP_ENCODE_CTX, void (*)(EVP_ENCODE_CTX *)> ctx(EVP_ENCODE_CTX_new(),
                                                                        EVP_ENCODE_CTX_free);
        ASSERT_NE(ctx, nullptr);
        EVP_EncodeInit(ctx.get());
        int n = 0;
        int m = 0;
        auto *out = reinterpret_cast<unsigned char *>(broken.data());
        ASSERT_EQ(EVP_EncodeUpdate(ctx.get(), out, &n, original.data(), static_cast<int>(size)), 1);
        // EVP_EncodeUpdate holds back an incomplete line, and this call writes it out. It has to
        // start at out + n, right after what was already written, and the two lengths together
        // give the full text. For 47 bytes n is 0 and all the output comes from here.
        EVP_EncodeFinal(ctx.get(), out + n, &m);
        broken.resize(static_cast<size_t>(n + m));
        // Past 48 bytes the text has a line break before its end, which is the point here.
        ASSERT_EQ(size > 48, broken.find('\n') + 1 < broken.size()) << "size " << size;

        // Both forms must decode to the same bytes, with a capacity of exactly the original size.
        // Line breaks therefore may not count towards the room needed.
        for (const std::string *text : {&one_line, &broken}) {
            const char *form = text == &one_line ? "one line" : "line broken";
            Decoded d = decode(*text, static_cast<unsigned>(size));
            ASSERT_EQ(d.rc, 0) << form << ", size " << size;
            ASSERT_EQ(d.len, size) << form << ", size " << size;
            EXPECT_TRUE(std::equal(original.begin(), original.end(), d.buffer.begin()))
                << form << ", size " << size;
        }
    }
}

TEST(Base64, ReadsOnlyEncodedlenCharacters) {
    // No terminator is looked for: the rest of the text is not read.
    Decoded d = decode("Zm9vYmFy", 4, 16);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(std::string(d.buffer.begin(), d.buffer.begin() + d.len), "foo");
    // A length of 0 with a valid pointer is an empty text: it succeeds and sets the length to 0. A
    // null text of length 0 is refused instead, as RefusesNullArguments shows.
    d = decode("Zm9v", 0, 16);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.len, 0u);
}

// Refusal has to be decided before the first byte is written. In "Zm9v!A==" the first group is
// valid and would give "foo", yet the buffer must still hold its preset bytes. The same goes for
// six bytes into five, where a partial result would have fitted.
TEST(Base64, RefusesWithoutTouchingTheBuffer) {
    struct Case {
        const char *name;
        std::string text;
        unsigned capacity;
        int expected;
    };
    const Case cases[] = {
        {"six bytes into five", "Zm9vYmFy", 5, OSPC_ERR_BASE64_BUFFER_SMALL},
        {"one byte into none", "Zg==", 0, OSPC_ERR_BASE64_BUFFER_SMALL},
        {"not in the alphabet", "Zm9v!A==", 16, OSPC_ERR_BASE64_BAD_INPUT},
        {"URL-safe alphabet", "Zm_v", 16, OSPC_ERR_BASE64_BAD_INPUT},
        {"one character", "Z", 16, OSPC_ERR_BASE64_BAD_INPUT},
        {"two characters", "Zg", 16, OSPC_ERR_BASE64_BAD_INPUT},
        {"three characters", "Zm9", 16, OSPC_ERR_BASE64_BAD_INPUT},
        {"short padding", "Zg=", 16, OSPC_ERR_BASE64_BAD_INPUT},
        {"five characters", "Zm9vY", 16, OSPC_ERR_BASE64_BAD_INPUT},
        {"data after padding", "Zg==Zg==", 16, OSPC_ERR_BASE64_BAD_INPUT},
        {"only padding", "====", 16, OSPC_ERR_BASE64_BAD_INPUT},
        {"leading dash", "-Zm9v", 16, OSPC_ERR_BASE64_BAD_INPUT},
        {"trailing dash", "Zm9v-", 16, OSPC_ERR_BASE64_BAD_INPUT},
        {"PEM armour", "-----BEGIN X-----\nZm9v\n-----END X-----\n", 16, OSPC_ERR_BASE64_BAD_INPUT},
        {"NUL inside", std::string("Zm\0v", 4), 16, OSPC_ERR_BASE64_BAD_INPUT},
    };
    for (const Case &c : cases) {
        Decoded d = decode(c.text, c.capacity);
        EXPECT_EQ(d.rc, c.expected) << c.name;
        // The length still holds the capacity. A caller whose buffer was too small is not told
        // through it how much room was needed.
        EXPECT_EQ(d.len, c.capacity) << c.name;
        EXPECT_TRUE(std::all_of(d.buffer.begin(), d.buffer.end(), [](unsigned char b) {
            return b == 0xAA;
        })) << c.name;
    }
}

TEST(Base64, RefusesNullArguments) {
    unsigned char buffer[8];
    // Shared by the cases that pass a length, and expected to stay at 8 through all of them, so a
    // refused call neither clears it nor writes a result into it.
    unsigned len = sizeof buffer;
    struct Case {
        const char *name;
        const char *text;
        unsigned textlen;
        unsigned char *decoded;
        unsigned *decodedlen;
    };
    const Case cases[] = {
        {"no text", nullptr, 4, buffer, &len},
        {"no text, length 0", nullptr, 0, buffer, &len},
        {"no buffer", "Zm9v", 4, nullptr, &len},
        {"no length", "Zm9v", 4, buffer, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(OSPPBase64Decode(c.text, c.textlen, c.decoded, c.decodedlen),
                  OSPC_ERR_BASE64_BAD_ARGS)
            << c.name;
        EXPECT_EQ(len, sizeof buffer) << c.name;
    }
}

// ---- Providers ------------------------------------------------------------------------------

TEST_F(Fresh, ProviderNewChecksItsArguments) {
    const Material &km = material();
    struct Case {
        // A std::string and not a pointer to a literal, because the names of the range cases are
        // put together at run time.
        std::string name;
        std::function<void(ProviderArgs &)> change;
        int expected;
        bool initialised = true;
        bool no_out = false;
    };
    // Wraps a change so that it starts from the full https arguments instead of the defaults. The
    // inner lambda copies the function it is given: the parameter may refer to a temporary that is
    // gone by the time the case runs.
    auto https = [](const std::function<void(ProviderArgs &)> &change) {
        return [change](ProviderArgs &a) {
            a = https_args();
            change(a);
        };
    };
    auto same = [](ProviderArgs &) {};
    std::vector<Case> cases = {
        {"file service point", same, 0},
        {"http service point", [](ProviderArgs &a) { a.urls = {"http://osp.example.net/osp"}; }, 0},
        {"https with all key material", https(same), 0},
        {"scheme in another case", [](ProviderArgs &a) { a.urls = {"FiLe:" + kNoRoutesPath}; }, 0},
        {"HTTPS in capitals", https([](ProviderArgs &a) { a.urls = {"HTTPS://osp.example.net"}; }),
         0},
        {"http and https together", https([](ProviderArgs &a) {
             a.urls = {"http://a.example.net", "https://b.example.net"};
         }),
         0},
        {"eight service points",
         [](ProviderArgs &a) { a.urls = std::vector<std::string>(8, "http://osp.example.net"); },
         0},
        {"no service points", [](ProviderArgs &a) { a.spnumber = 0; }, OSPC_ERR_PROV_BAD_SPNUMBER},
        {"nine service points",
         [](ProviderArgs &a) { a.urls = std::vector<std::string>(9, "http://osp.example.net"); },
         OSPC_ERR_PROV_BAD_SPNUMBER},
        {"no URL list", [](ProviderArgs &a) { a.no_url_list = true; }, OSPC_ERR_PROV_BAD_ARGS},
        {"a NULL URL",
         [](ProviderArgs &a) {
             // The null comes second, behind a valid URL, so checking the first entry alone would
             // not find it.
             a.urls = {"http://a.example.net", "http://b.example.net"};
             a.null_url = 1;
         },
         OSPC_ERR_PROV_BAD_ARGS},
        {"unknown scheme", [](ProviderArgs &a) { a.urls = {"ftp://osp.example.net"}; },
         OSPC_ERR_PROV_BAD_URL},
        {"scheme without slashes", [](ProviderArgs &a) { a.urls = {"http:osp.example.net"}; },
         OSPC_ERR_PROV_BAD_URL},
        {"empty URL", [](ProviderArgs &a) { a.urls = {""}; }, OSPC_ERR_PROV_BAD_URL},
        {"scheme not at the start", [](ProviderArgs &a) { a.urls = {" http://osp.example.net"}; },
         OSPC_ERR_PROV_BAD_URL},
        {"one bad among good",
         [](ProviderArgs &a) {
             a.urls = {"http://a.example.net", "gopher://b.example.net"};
         },
         OSPC_ERR_PROV_BAD_URL},
        {"route table and a server together",
         [](ProviderArgs &a) {
             // The server comes first and the route table second; the two kinds of service point
             // may be mixed in one provider.
             a.urls = {"http://osp.example.net", kNoRoutes};
         },
         0},
        {"negative ssl lifetime", [](ProviderArgs &a) { a.ssllifetime = -1; }, 0},
        {"negative http persistence", [](ProviderArgs &a) { a.persistence = -1; }, 0},
        {"lowest ssl lifetime and persistence",
         [](ProviderArgs &a) { a.ssllifetime = a.persistence = INT_MIN; }, 0},
        {"highest ssl lifetime and persistence",
         [](ProviderArgs &a) { a.ssllifetime = a.persistence = INT_MAX; }, 0},
        {"https without a key", https([](ProviderArgs &a) { a.key.reset(); }),
         OSPC_ERR_PROV_NO_TLS_MATERIAL},
        {"https with an empty key record", https([](ProviderArgs &a) { a.key = Bytes{}; }),
         OSPC_ERR_PROV_NO_TLS_MATERIAL},
        {"https without a local cert", https([](ProviderArgs &a) { a.cert.reset(); }),
         OSPC_ERR_PROV_NO_TLS_MATERIAL},
        {"https without a CA cert", https([](ProviderArgs &a) { a.cas.clear(); }),
         OSPC_ERR_PROV_NO_TLS_MATERIAL},
        {"https with nothing", [](ProviderArgs &a) { a.urls = {"https://osp.example.net"}; },
         OSPC_ERR_PROV_NO_TLS_MATERIAL},
        {"key and certs with a route table", https([](ProviderArgs &a) { a.urls = {kNoRoutes}; }),
         0},
        {"PKCS#8 key", https([&km](ProviderArgs &a) { a.key = km.key_pkcs8; }), 0},
        {"two CA certs", https([&km](ProviderArgs &a) {
             // The same certificate twice: a repeated CA entry is accepted, not treated as an
             // error.
             a.cas = {km.cert, km.cert};
         }),
         0},
        {"garbage key", [](ProviderArgs &a) { a.key = bytes_of("not a key at all"); },
         OSPC_ERR_PROV_BAD_KEY},
        {"key with a trailing byte",
         https([&km](ProviderArgs &a) { a.key = with_trailing_byte(km.key); }),
         OSPC_ERR_PROV_BAD_KEY},
        {"truncated key", https([&km](ProviderArgs &a) { a.key = truncated(km.key); }),
         OSPC_ERR_PROV_BAD_KEY},
        {"certificate as the key", https([&km](ProviderArgs &a) { a.key = km.cert; }),
         OSPC_ERR_PROV_BAD_KEY},
        {"garbage local cert", [](ProviderArgs &a) { a.cert = bytes_of("not a cert"); },
         OSPC_ERR_PROV_BAD_CERT},
        {"truncated local cert", https([&km](ProviderArgs &a) { a.cert = truncated(km.cert); }),
         OSPC_ERR_PROV_BAD_CERT},
        {"local cert with a trailing byte",
         https([&km](ProviderArgs &a) { a.cert = with_trailing_byte(km.cert); }),
         OSPC_ERR_PROV_BAD_CERT},
        {"garbage CA cert", https([](ProviderArgs &a) { a.cas.push_back(bytes_of("not a cert")); }),
         OSPC_ERR_PROV_BAD_CERT},
        {"an empty CA record among others",
         https([](ProviderArgs &a) { a.cas.insert(a.cas.begin(), Bytes{}); }), 0},
        {"https with only an empty CA record", https([](ProviderArgs &a) { a.cas = {Bytes{}}; }),
         OSPC_ERR_PROV_NO_TLS_MATERIAL},
        {"CA record without data", https([](ProviderArgs &a) { a.null_ca_data = true; }),
         OSPC_ERR_PROV_BAD_ARGS},
        {"key of another certificate", https([&km](ProviderArgs &a) { a.key = km.other_key; }),
         OSPC_ERR_PROV_KEY_MISMATCH},
        {"key record without data", https([](ProviderArgs &a) { a.key_null_data = true; }),
         OSPC_ERR_PROV_BAD_ARGS},
        {"CA count without a list",
         [](ProviderArgs &a) {
             // The count is forced to 1 because cas is empty here, and a count of 0 would make the
             // missing list harmless.
             a.cacertnumber = 1;
             a.no_ca_list = true;
         },
         OSPC_ERR_PROV_BAD_ARGS},
        {"NULL entry in the CA list", https([](ProviderArgs &a) { a.null_ca_entry = true; }),
         OSPC_ERR_PROV_BAD_ARGS},
        {"CA list not read with count 0",
         [](ProviderArgs &a) {
             // The record holds garbage that would give a certificate error if it were parsed.
             // Success therefore shows that the count governs what is read, even when a list is
             // passed.
             a.cas = {bytes_of("not a cert")};
             a.cacertnumber = 0;
         },
         0},
        {"NULL audit URL, customer and device",
         [](ProviderArgs &a) {
             a.audit.reset();
             a.customer.reset();
             a.device.reset();
         },
         0},
        {"message counts given", [](ProviderArgs &a) { a.msgcounts = {5}; }, 0},
        {"no provider out pointer", same, OSPC_ERR_PROV_BAD_ARGS, true, true},
        {"not initialised", same, OSPC_ERR_OSPINIT_STATE, false},
        {"not initialised, arguments bad too", [](ProviderArgs &a) { a.spnumber = 0; },
         OSPC_ERR_OSPINIT_STATE, false},
    };
    // Each range bound, just inside and just outside.
    struct Bound {
        const char *name;
        // A pointer to member, so one loop can set a different field of ProviderArgs for each
        // bound.
        int ProviderArgs::*field;
        int low;
        int high;
    };
    const Bound bounds[] = {
        {"http max connections", &ProviderArgs::maxconnections, 1, 1000},
        {"http retry delay", &ProviderArgs::retrydelay, 0, 10},
        {"http retry limit", &ProviderArgs::retrylimit, 0, 100},
        {"http timeout", &ProviderArgs::timeout, 200, 60000},
    };
    for (const Bound &b : bounds) {
        // Four values for each bound. For the timeout they are 199, 200, 60000 and 60001, of which
        // the middle two are accepted. Both limits belong to the range.
        for (int value : {b.low - 1, b.low, b.high, b.high + 1}) {
            int expected = value >= b.low && value <= b.high ? 0 : OSPC_ERR_PROV_BAD_SETTING;
            cases.push_back({std::string(b.name) + " " + std::to_string(value),
                             [field = b.field, value](ProviderArgs &a) { a.*field = value; },
                             expected});
        }
    }

    for (const Case &c : cases) {
        // A clean start for each case, which lets the provider counts below be exact: 1 after
        // success and 0 after refusal, whatever the cases before did.
        ASSERT_EQ(OSPPCleanup(), 0) << c.name;
        if (c.initialised) {
            ASSERT_EQ(OSPPInit(0), 0) << c.name;
        }
        // A new object with the defaults, changed by the case alone, so changes do not build up
        // from one case to the next.
        ProviderArgs a;
        c.change(a);
        OSPTPROVHANDLE p = kSentinel;
        EXPECT_EQ(a.call(c.no_out ? nullptr : &p), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_GT(p, 0) << c.name;
            EXPECT_EQ(osptk_test_live_providers(), 1) << c.name;
            EXPECT_EQ(OSPPProviderDelete(p, 0), 0) << c.name;
        } else {
            // A refusal must leave the caller's handle as it was and must not leave a half-made
            // provider in the table.
            EXPECT_EQ(p, kSentinel) << c.name;
            EXPECT_EQ(osptk_test_live_providers(), 0) << c.name;
        }
    }
}

TEST_F(Toolkit, ProviderKeepsCopiesOfWhatItWasGiven) {
    const Material &km = material();
    ProviderArgs a = https_args();
    a.urls = {"https://one.example.net/osp", "HTTP://two.example.net:5045/osp"};
    a.msgcounts = {7, 9};
    // The empty record sits between two real ones, so the check on ca_certs also shows that
    // entries keep their position and that empty ones are not squeezed out.
    a.cas = {km.cert, Bytes{}, km.cert};
    a.localvalidation = 0;
    a.ssllifetime = -5;
    a.maxconnections = 1000;
    a.persistence = -1;
    a.retrydelay = 10;
    a.retrylimit = 100;
    a.timeout = 200;
    a.customer = "customer-42";
    a.device = "device-7";
    // A deep copy taken before the call. The expectations below are read from it, because a itself
    // is about to be overwritten.
    const ProviderArgs given = a;
    OSPTPROVHANDLE p = kSentinel;
    ASSERT_EQ(a.call(&p), 0);

    // The caller's buffers change after the call; the provider's copies must not.
    for (std::string &u : a.urls) {
        // The characters are overwritten in place, not assigned anew, so the very memory the
        // toolkit was shown changes. A provider that had kept a pointer would now read back a row
        // of x.
        std::fill(u.begin(), u.end(), 'x');
    }
    std::fill(a.msgcounts.begin(), a.msgcounts.end(), 0);
    std::fill(a.audit->begin(), a.audit->end(), 'x');
    std::fill(a.key->begin(), a.key->end(), 0);
    std::fill(a.cert->begin(), a.cert->end(), 0);
    for (Bytes &c : a.cas) {
        std::fill(c.begin(), c.end(), 0);
    }
    std::fill(a.customer->begin(), a.customer->end(), 'x');
    std::fill(a.device->begin(), a.device->end(), 'x');

    osptk_test_provider info{};
    ASSERT_TRUE(osptk_test_provider_info(p, &info));
    EXPECT_EQ(info.service_points, given.urls);
    EXPECT_TRUE(info.msgcounts_given);
    EXPECT_EQ(info.msgcounts, given.msgcounts);
    EXPECT_EQ(info.audit_url, *given.audit);
    EXPECT_EQ(info.private_key, *given.key);
    EXPECT_EQ(info.local_cert, *given.cert);
    EXPECT_EQ(info.ca_certs, given.cas);
    EXPECT_EQ(info.local_validation, given.localvalidation);
    EXPECT_EQ(info.ssl_lifetime, given.ssllifetime);
    EXPECT_EQ(info.http_max_connections, given.maxconnections);
    EXPECT_EQ(info.http_persistence, given.persistence);
    EXPECT_EQ(info.http_retry_delay, given.retrydelay);
    EXPECT_EQ(info.http_retry_limit, given.retrylimit);
    EXPECT_EQ(info.http_timeout, given.timeout);
    EXPECT_EQ(info.customer_id, *given.customer);
    EXPECT_EQ(info.device_id, *given.device);
}

// Nothing given and given as empty must look alike when read back. The call itself succeeds
// without key material because the service point is a route table, not an https server.
TEST_F(Toolkit, ProviderReadsBackNothingGivenAsEmpty) {
    ProviderArgs a;
    a.audit.reset();
    a.customer.reset();
    a.device.reset();
    a.key = Bytes{}; // a record of length 0 is no key
    a.cert = Bytes{};
    a.cas = {Bytes{}};
    OSPTPROVHANDLE p = kSentinel;
    ASSERT_EQ(a.call(&p), 0);
    osptk_test_provider info{};
    ASSERT_TRUE(osptk_test_provider_info(p, &info));
    EXPECT_EQ(info.service_points, a.urls);
    // A flag of its own for the message counts, checked along with the empty list; the other items
    // left out are recognised by being empty.
    EXPECT_FALSE(info.msgcounts_given);
    EXPECT_TRUE(info.msgcounts.empty());
    EXPECT_EQ(info.audit_url, "");
    EXPECT_TRUE(info.private_key.empty());
    EXPECT_TRUE(info.local_cert.empty());
    // The CA list keeps its length, the entry not given reads back empty.
    EXPECT_EQ(info.ca_certs, std::vector<Bytes>{Bytes{}});
    EXPECT_EQ(info.customer_id, "");
    EXPECT_EQ(info.device_id, "");

    // A handle that was not given out finds nothing, even right next to a live one. After the
    // deletion below, p itself finds nothing either.
    EXPECT_FALSE(osptk_test_provider_info(p + 1, &info));
    ASSERT_EQ(OSPPProviderDelete(p, 0), 0);
    EXPECT_FALSE(osptk_test_provider_info(p, &info));
}

TEST_F(Toolkit, ProviderDeleteRefusesUnknownAndStaleHandles) {
    OSPTPROVHANDLE p = new_provider();
    ASSERT_EQ(OSPPProviderDelete(p, 0), 0);
    // No provider is live at this point, so every value must be refused: the handle just deleted,
    // small numbers that could be mistaken for table slots, and both ends of the 32-bit range.
    const OSPTPROVHANDLE refused[] = {p, -1, 0, 1, 63, 64, INT32_MAX, INT32_MIN};
    for (OSPTPROVHANDLE h : refused) {
        EXPECT_EQ(OSPPProviderDelete(h, 0), OSPC_ERR_PROV_INVALID_HANDLE) << "handle " << h;
    }

    // Slots are reused as providers come and go; no handle ever names a second provider.
    std::set<OSPTPROVHANDLE> seen{p};
    // 192 rounds against a table of 64 providers, so slots must be used again. The insert fails on
    // a repeated handle, which is how the test notices a handle given out twice.
    for (int i = 0; i < 3 * 64; ++i) {
        OSPTPROVHANDLE q = new_provider();
        ASSERT_GT(q, 0) << "round " << i;
        ASSERT_TRUE(seen.insert(q).second) << "round " << i << " handle " << q;
        ASSERT_EQ(OSPPProviderDelete(q, 0), 0) << "round " << i;
    }
    // One provider is live while the old handles are tried, so a stale handle that reached a
    // reused slot could delete it. The count of 1 afterwards shows that none did.
    OSPTPROVHANDLE live = new_provider();
    for (OSPTPROVHANDLE old : seen) {
        EXPECT_EQ(OSPPProviderDelete(old, 0), OSPC_ERR_PROV_INVALID_HANDLE) << "handle " << old;
    }
    EXPECT_EQ(osptk_test_live_providers(), 1);
    EXPECT_EQ(OSPPProviderDelete(live, 0), 0);
}

TEST_F(Toolkit, ProviderTableIsBounded) {
    std::vector<OSPTPROVHANDLE> handles;
    for (int i = 0; i < 64; ++i) {
        handles.push_back(new_provider());
        ASSERT_GT(handles.back(), 0) << "provider " << i;
    }
    OSPTPROVHANDLE p = kSentinel;
    // The 65th provider is refused, and the handle variable is left alone.
    EXPECT_EQ(ProviderArgs().call(&p), OSPC_ERR_PROV_NO_ROOM);
    EXPECT_EQ(p, kSentinel);
    EXPECT_EQ(osptk_test_live_providers(), 64);
    // Frees a slot in the middle of the table and not at its end. The next creation has to find
    // that gap, which brings the count back to 64.
    ASSERT_EQ(OSPPProviderDelete(handles[10], 0), 0);
    EXPECT_EQ(ProviderArgs().call(&p), 0);
    EXPECT_EQ(osptk_test_live_providers(), 64);
}

// ---- Transactions ---------------------------------------------------------------------------

TEST_F(Toolkit, TransactionNewAndDelete) {
    OSPTPROVHANDLE p = new_provider();
    OSPTTRANHANDLE t = kSentinel;
    ASSERT_EQ(OSPPTransactionNew(p, &t), 0);
    EXPECT_GT(t, 0);
    EXPECT_EQ(osptk_live_transactions(), 1);
    EXPECT_EQ(OSPPTransactionDelete(t), 0);
    EXPECT_EQ(osptk_live_transactions(), 0);
    // A second delete of the same handle is refused, so a caller who deletes twice gets an error
    // and no other transaction is affected.
    EXPECT_EQ(OSPPTransactionDelete(t), OSPC_ERR_TRAN_INVALID_HANDLE);
}

TEST_F(Toolkit, TransactionNewRefuses) {
    // The live provider is used by the case without an output pointer, so that the missing pointer
    // is the one thing wrong there.
    OSPTPROVHANDLE live = new_provider();
    OSPTPROVHANDLE deleted = new_provider();
    ASSERT_EQ(OSPPProviderDelete(deleted, 0), 0);
    OSPTTRANHANDLE t = kSentinel;
    struct Case {
        const char *name;
        OSPTPROVHANDLE provider;
        OSPTTRANHANDLE *out;
        int expected;
    };
    const Case cases[] = {
        {"deleted provider", deleted, &t, OSPC_ERR_PROV_INVALID_HANDLE},
        {"no provider", OSPC_INVALID_HANDLE, &t, OSPC_ERR_PROV_INVALID_HANDLE},
        {"provider 0", 0, &t, OSPC_ERR_PROV_INVALID_HANDLE},
        {"largest handle", INT32_MAX, &t, OSPC_ERR_PROV_INVALID_HANDLE},
        {"no out pointer", live, nullptr, OSPC_ERR_TRAN_BAD_ARGS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(OSPPTransactionNew(c.provider, c.out), c.expected) << c.name;
        // The variable is shared by the cases and must keep its start value through all of them.
        // With the count of 0 below, this shows that no transaction was created and then lost.
        EXPECT_EQ(t, kSentinel) << c.name;
        EXPECT_EQ(osptk_live_transactions(), 0) << c.name;
    }
}

TEST_F(Toolkit, TransactionDeleteRefusesUnknownAndStaleHandles) {
    OSPTPROVHANDLE p = new_provider();
    OSPTTRANHANDLE deleted = kSentinel;
    ASSERT_EQ(OSPPTransactionNew(p, &deleted), 0);
    ASSERT_EQ(OSPPTransactionDelete(deleted), 0);
    OSPTTRANHANDLE live = kSentinel;
    ASSERT_EQ(OSPPTransactionNew(p, &live), 0);
    // The new transaction may take the slot just freed, but it may not take the old handle.
    ASSERT_NE(live, deleted);
    // The live provider's handle is in the list because a provider handle must not be accepted as
    // a transaction, and live + 1 because being next to a valid handle is not enough.
    const OSPTTRANHANDLE refused[] = {deleted, -1, 0, 1, p, live + 1, INT32_MAX, INT32_MIN};
    for (OSPTTRANHANDLE h : refused) {
        EXPECT_EQ(OSPPTransactionDelete(h), OSPC_ERR_TRAN_INVALID_HANDLE) << "handle " << h;
    }
    EXPECT_EQ(osptk_live_transactions(), 1);
    EXPECT_EQ(OSPPTransactionDelete(live), 0);
}

// Deleting a provider also ends its transactions. Having a second provider with two of its own
// shows that the deletion goes by owner: of five transactions, two remain and can still be deleted
// normally.
TEST_F(Toolkit, ProviderDeleteTakesOnlyItsOwnTransactions) {
    OSPTPROVHANDLE gone = new_provider();
    OSPTPROVHANDLE kept = new_provider();
    std::vector<OSPTTRANHANDLE> gone_t(3, kSentinel);
    std::vector<OSPTTRANHANDLE> kept_t(2, kSentinel);
    for (OSPTTRANHANDLE &t : gone_t) {
        ASSERT_EQ(OSPPTransactionNew(gone, &t), 0);
    }
    for (OSPTTRANHANDLE &t : kept_t) {
        ASSERT_EQ(OSPPTransactionNew(kept, &t), 0);
    }
    ASSERT_EQ(OSPPProviderDelete(gone, 0), 0);
    EXPECT_EQ(osptk_live_transactions(), 2);
    for (OSPTTRANHANDLE t : gone_t) {
        EXPECT_EQ(OSPPTransactionDelete(t), OSPC_ERR_TRAN_INVALID_HANDLE) << "transaction " << t;
    }
    for (OSPTTRANHANDLE t : kept_t) {
        EXPECT_EQ(OSPPTransactionDelete(t), 0) << "transaction " << t;
    }
    OSPTTRANHANDLE t = kSentinel;
    EXPECT_EQ(OSPPTransactionNew(gone, &t), OSPC_ERR_PROV_INVALID_HANDLE);
    EXPECT_EQ(t, kSentinel);
}

TEST_F(Toolkit, TransactionTableIsBounded) {
    // The number of transactions the table holds. The providers take turns, a with the odd indexes
    // and b with the even ones, so each owns 32768.
    constexpr int kRoom = 65536;
    OSPTPROVHANDLE a = new_provider();
    OSPTPROVHANDLE b = new_provider();
    std::vector<OSPTTRANHANDLE> handles(kRoom, kSentinel);
    for (int i = 0; i < kRoom; ++i) {
        // The table is shared by all providers.
        ASSERT_EQ(OSPPTransactionNew(i % 2 ? a : b, &handles[i]), 0) << "transaction " << i;
        ASSERT_GT(handles[i], 0) << "transaction " << i;
    }
    // Sorting a copy puts equal handles side by side, so one pass finds any duplicate. The
    // original order is kept, because index 101 is used below to pick one of provider a's
    // transactions.
    std::vector<OSPTTRANHANDLE> sorted = handles;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(osptk_live_transactions(), kRoom);

    OSPTTRANHANDLE t = kSentinel;
    EXPECT_EQ(OSPPTransactionNew(a, &t), OSPC_ERR_TRAN_NO_ROOM);
    EXPECT_EQ(t, kSentinel);

    // The one free slot is reused under a new handle; the old one stays refused.
    const OSPTTRANHANDLE freed = handles[101]; // one of provider a's
    ASSERT_EQ(OSPPTransactionDelete(freed), 0);
    ASSERT_EQ(OSPPTransactionNew(a, &t), 0);
    EXPECT_NE(t, freed);
    EXPECT_EQ(OSPPTransactionDelete(freed), OSPC_ERR_TRAN_INVALID_HANDLE);

    ASSERT_EQ(OSPPProviderDelete(a, 0), 0);
    // One of a's transactions was deleted and replaced by another of a's, so a owned half the
    // table until now. What is left is b's half, 32768.
    EXPECT_EQ(osptk_live_transactions(), kRoom / 2);
    ASSERT_EQ(OSPPProviderDelete(b, 0), 0);
    EXPECT_EQ(osptk_live_transactions(), 0);
}

// Eight threads create and delete transactions at the same time, four on each of two providers,
// first without the call record and then with it. Every pair must succeed and the table must end
// up empty.
TEST_F(Toolkit, ConcurrentTransactionsBalance) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    const OSPTPROVHANDLE providers[] = {new_provider(), new_provider()};
    for (bool recording : {false, true}) {
        // Drops the calls recorded so far, so the count below covers one pass. The providers made
        // above survive it, as the check for 2 live ones confirms.
        osptk_test_reset();
        osptk_test_record(recording);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The provider is copied into the lambda when the thread is made. Reading it through i
            // inside the thread would race with the loop that is still counting.
            threads.emplace_back([&, provider = providers[i % 2]] {
                for (int r = 0; r < kRounds; ++r) {
                    OSPTTRANHANDLE t = kSentinel;
                    // The delete runs only if the creation succeeded, so a failed creation counts
                    // as one failure and not two.
                    if (OSPPTransactionNew(provider, &t) != 0 || OSPPTransactionDelete(t) != 0) {
                        failures.fetch_add(1);
                    }
                }
            });
        }
        for (std::thread &th : threads) {
            th.join();
        }
        EXPECT_EQ(failures.load(), 0) << "recording " << recording;
        EXPECT_EQ(osptk_live_transactions(), 0) << "recording " << recording;
        EXPECT_EQ(osptk_test_live_providers(), 2) << "recording " << recording;
        // Each round makes two calls, so 2 * 8 * 2000 = 32000 entries are expected with recording
        // on. Fewer would mean that entries from different threads were lost.
        EXPECT_EQ(osptk_test_calls().size(), recording ? 2u * kThreads * kRounds : 0u)
            << "recording " << recording;
    }
}

TEST_F(Toolkit, CallsRacingADeleteFindTheTransactionOrNothing) {
    // Calls on one transaction from several threads while two others delete it: each call
    // finds it whole or not at all, one delete of the two wins, and every slot deleted under a
    // call comes back to the table once that call is done.
    constexpr int kCallers = 4;
    constexpr int kRounds = 2000;
    // An upper limit for slow machines: the loop stops after 20 seconds even if fewer rounds were
    // run. This is why the checks below compare with rounds and not with kRounds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const OSPTPROVHANDLE provider = new_provider();
    // Callers that start before the first transaction exists use the sentinel and get the
    // invalid-handle answer, which is one of the two results allowed.
    std::atomic<OSPTTRANHANDLE> current{kSentinel};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<long> found{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            while (!done.load()) {
                // The transaction may be deleted between the load and the call, or during the
                // call. Success and invalid handle are therefore both right answers, and anything
                // else is counted as wrong.
                const int rc = OSPPTransactionSetUserAgent(current.load(), "racer/1.0");
                if (rc == 0) {
                    found.fetch_add(1);
                } else if (rc != OSPC_ERR_TRAN_INVALID_HANDLE) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    int rounds = 0;
    int deleted = 0;
    std::vector<OSPTTRANHANDLE> stale;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < deadline; ++rounds) {
        OSPTTRANHANDLE t = kSentinel;
        ASSERT_EQ(OSPPTransactionNew(provider, &t), 0) << "round " << rounds;
        current.store(t);
        std::atomic<int> wins{0};
        // Captures t and wins by reference. That holds because the other thread is joined before
        // the round ends and these variables go away.
        auto remove = [&] { wins.fetch_add(OSPPTransactionDelete(t) == 0 ? 1 : 0); };
        std::thread other(remove);
        remove();
        other.join();
        // A round counts only if exactly one delete succeeded. Two successes would mean the same
        // transaction was deleted twice, and none that it was lost.
        deleted += wins.load() == 1 ? 1 : 0;
        if (rounds % 100 == 0) {
            // Keeps one handle in a hundred, at most 20 over the full run. They are tried again at
            // the end, after later rounds have had the chance to use their slots.
            stale.push_back(t);
        }
    }
    // Must come before the joins, since the callers loop until they see it.
    done.store(true);
    for (std::thread &th : callers) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(deleted, rounds) << "rounds in which exactly one of the two deletes succeeded";
    EXPECT_GT(found.load(), 0) << "no call ever found a transaction: the race was not run";
    EXPECT_EQ(osptk_live_transactions(), 0);
    for (OSPTTRANHANDLE t : stale) {
        EXPECT_EQ(OSPPTransactionSetUserAgent(t, "late"), OSPC_ERR_TRAN_INVALID_HANDLE) << t;
        EXPECT_EQ(OSPPTransactionDelete(t), OSPC_ERR_TRAN_INVALID_HANDLE) << t;
    }
}

// ---- Test switches --------------------------------------------------------------------------

TEST_F(Toolkit, ForcedFailuresHaveNoEffect) {
    // What can change: compared before and after each forced call.
    struct Snapshot {
        bool initialised;
        int providers;
        int transactions;
        // Compares the three fields in order; the checks below use it to require that nothing
        // changed, or, once the failure is cleared, that something did.
        bool operator==(const Snapshot &) const = default;
    };
    auto snapshot = [] {
        return Snapshot{osptk_test_initialised(), osptk_test_live_providers(),
                        osptk_live_transactions()};
    };
    // The cases below capture these variables by reference. Each round of the loop can therefore
    // make a new provider and transaction, and the stored calls will use them.
    OSPTPROVHANDLE p = kSentinel;
    OSPTTRANHANDLE t = kSentinel;
    OSPTPROVHANDLE new_p = kSentinel;
    OSPTTRANHANDLE new_t = kSentinel;
    Decoded d{};
    struct Case {
        const char *operation;
        std::function<int()> call;
        // Tells whether the call left its output variables alone. Operations without outputs
        // answer true, and for them the snapshot alone has to show the effect.
        std::function<bool()> outputs_untouched;
        // Set for OSPPInit, which must start from an uninitialised toolkit. On a running one even
        // a successful call would change nothing, and the last check could not tell success from
        // no effect.
        bool uninitialised = false;
    };
    const Case cases[] = {
        {"OSPPInit", [] { return OSPPInit(0); }, [] { return true; }, true},
        {"OSPPCleanup", [] { return OSPPCleanup(); }, [] { return true; }},
        {"OSPPBase64Decode", [&] { return (d = decode("Zm9v", 8)).rc; },
         [&] {
             return d.len == 8 && std::all_of(d.buffer.begin(), d.buffer.end(),
                                              [](unsigned char b) { return b == 0xAA; });
         }},
        {"OSPPProviderNew", [&] { return ProviderArgs().call(&new_p); },
         [&] { return new_p == kSentinel; }},
        {"OSPPProviderDelete", [&] { return OSPPProviderDelete(p, 0); }, [] { return true; }},
        {"OSPPTransactionNew", [&] { return OSPPTransactionNew(p, &new_t); },
         [&] { return new_t == kSentinel; }},
        {"OSPPTransactionDelete", [&] { return OSPPTransactionDelete(t); }, [] { return true; }},
    };
    // Raised by one for each operation, giving 20001 to 20007. An error left over from the case
    // before would show up as the wrong number.
    int error = 20000;
    for (const Case &c : cases) {
        ++error;
        ASSERT_EQ(OSPPCleanup(), 0) << c.operation;
        if (!c.uninitialised) {
            ASSERT_EQ(OSPPInit(0), 0) << c.operation;
            p = new_provider();
            ASSERT_EQ(OSPPTransactionNew(p, &t), 0) << c.operation;
        }
        new_p = kSentinel;
        new_t = kSentinel;
        // Forced after the set-up, because the set-up itself uses several of the operations under
        // test and would fail with this error.
        osptk_test_fail(c.operation, error);
        Snapshot before = snapshot();
        EXPECT_EQ(c.call(), error) << c.operation;
        EXPECT_TRUE(snapshot() == before) << c.operation;
        EXPECT_TRUE(c.outputs_untouched()) << c.operation;
        // Forced a second time: it holds for every later call.
        EXPECT_EQ(c.call(), error) << c.operation;
        EXPECT_TRUE(snapshot() == before) << c.operation;

        // Cleared, the same call works and shows.
        osptk_test_fail(c.operation, 0);
        EXPECT_EQ(c.call(), 0) << c.operation;
        // The effect shows in one of two places. A successful decode changes only its outputs, a
        // delete changes only the snapshot, and creating a provider changes both.
        EXPECT_TRUE(!(snapshot() == before) || !c.outputs_untouched()) << c.operation;
    }
}

TEST_F(Toolkit, ForcedFailureTouchesOnlyItsOperation) {
    osptk_test_fail("OSPPProviderNew", OSPC_ERR_PROV_NO_ROOM);
    osptk_test_fail("OSPPTransactionGetContext", 1); // another operation; must not matter
    OSPTPROVHANDLE p = kSentinel;
    EXPECT_EQ(ProviderArgs().call(&p), OSPC_ERR_PROV_NO_ROOM);
    // The forced error wins over the one the call would have had.
    ProviderArgs bad;
    // A count of 0 would normally give the service-point error. Getting the forced one shows that
    // the switch is looked at before the arguments are.
    bad.spnumber = 0;
    EXPECT_EQ(bad.call(&p), OSPC_ERR_PROV_NO_ROOM);
    osptk_test_fail("OSPPProviderDelete", 777);
    EXPECT_EQ(OSPPProviderDelete(-1, 0), 777);
    // Clears this operation alone. The failure forced on OSPPProviderNew stays in place until the
    // reset further down.
    osptk_test_fail("OSPPProviderDelete", 0);

    Decoded d = decode("Zm9v", 8);
    EXPECT_EQ(d.rc, 0);
    // Both arguments are bad here, since p still holds the sentinel. The answer is the
    // bad-arguments code, so the missing output pointer is noticed before the provider handle is
    // looked up.
    EXPECT_EQ(OSPPTransactionNew(p, nullptr), OSPC_ERR_TRAN_BAD_ARGS);
    EXPECT_EQ(OSPPProviderDelete(-1, 0), OSPC_ERR_PROV_INVALID_HANDLE);

    osptk_test_reset();
    EXPECT_EQ(ProviderArgs().call(&p), 0);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

TEST_F(Fresh, HardwareSwitchIsClearedByReset) {
    // With this switch on, asking for hardware would succeed. The refusal below therefore shows
    // that the reset turned it off again.
    osptk_test_set_hardware(true);
    osptk_test_reset();
    EXPECT_EQ(OSPPInit(1), OSPC_ERR_OSPINIT_HARDWARE);
    EXPECT_FALSE(osptk_test_initialised());
}

// Builds the expected list beside the calls and compares the whole at the end, so order, number
// and text of the entries all count. Refused and forced calls belong in it as well as successful
// ones.
TEST_F(Fresh, CallRecord) {
    // Off by default.
    ASSERT_EQ(OSPPInit(0), 0);
    EXPECT_TRUE(osptk_test_calls().empty());

    osptk_test_record(true);
    std::vector<std::string> expected;
    // Returns 0 without hardware because the toolkit is already running. The entry shows the
    // argument as passed, not the mode in use.
    EXPECT_EQ(OSPPInit(1), 0);
    expected.push_back("OSPPInit(1)");
    Decoded d = decode("Zm9vYmFy", 8);
    EXPECT_EQ(d.rc, 0);
    expected.push_back("OSPPBase64Decode(8)");
    ProviderArgs args;
    args.urls = {"http://a.example.net", "http://b.example.net"};
    args.localvalidation = 0;
    args.ssllifetime = -3;
    OSPTPROVHANDLE p = kSentinel;
    ASSERT_EQ(args.call(&p), 0);
    expected.push_back(args.recorded());
    // This refused call must leave p as it was, because the next step creates a transaction on the
    // provider made before it. Its entry shows the bad value of 0 among the other defaults.
    ProviderArgs bad;
    bad.maxconnections = 0;
    EXPECT_EQ(bad.call(&p), OSPC_ERR_PROV_BAD_SETTING);
    expected.push_back(bad.recorded());
    OSPTTRANHANDLE t = kSentinel;
    ASSERT_EQ(OSPPTransactionNew(p, &t), 0);
    expected.push_back("OSPPTransactionNew(" + std::to_string(p) + ")");
    EXPECT_EQ(OSPPTransactionDelete(t), 0);
    EXPECT_EQ(OSPPTransactionDelete(t), OSPC_ERR_TRAN_INVALID_HANDLE);
    // Two identical entries, one for the delete that worked and one for the refused repeat.
    // Repeated calls are not merged.
    expected.insert(expected.end(), 2, "OSPPTransactionDelete(" + std::to_string(t) + ")");
    EXPECT_EQ(OSPPProviderDelete(-1, -7), OSPC_ERR_PROV_INVALID_HANDLE);
    expected.push_back("OSPPProviderDelete(-1,-7)");
    EXPECT_EQ(OSPPProviderDelete(p, 5), 0);
    expected.push_back("OSPPProviderDelete(" + std::to_string(p) + ",5)");
    // A forced call is recorded although it does nothing. The toolkit therefore stays initialised
    // with its state intact, and the clean-up at the end of the test still has work to do.
    osptk_test_fail("OSPPCleanup", 99);
    EXPECT_EQ(OSPPCleanup(), 99);
    expected.push_back("OSPPCleanup()");
    // The switches themselves, such as the one that forced the error above, do not appear in the
    // record.
    EXPECT_EQ(osptk_test_calls(), expected);

    // Turning it off keeps what was recorded and records no more.
    osptk_test_record(false);
    EXPECT_EQ(OSPPInit(0), 0);
    EXPECT_EQ(osptk_test_calls(), expected);

    // Reset clears the record and turns recording off.
    osptk_test_record(true);
    osptk_test_reset();
    EXPECT_TRUE(osptk_test_calls().empty());
    // Returns 0 and not 99, since the reset also removed the failure forced on it. The record
    // stays empty after it, which shows that recording really is off and was not just emptied.
    EXPECT_EQ(OSPPCleanup(), 0);
    EXPECT_TRUE(osptk_test_calls().empty());
}

} // namespace
