// The one table of the error numbers the toolkit returns and a server answers with: each
// number's name and a few words for it. Log lines of the toolkit, the host and ospd print a
// number with its words from here (error_words), docs/errors.md lists the same rows (a test
// holds the two together), and osptk_error_text hands them to a host.
#ifndef ZELKOR_ERROR_NAMES_H
#define ZELKOR_ERROR_NAMES_H

#include <string>

namespace zelkor {

struct ErrorName {
    int number;
    const char *name;  // the constant's name, or the server's own for a server's number
    const char *words; // what it means, in a few words
};

inline constexpr ErrorName kErrorNames[] = {
    {0, "OSPC_ERR_NO_ERROR", "success"},
    {10001, "OSPC_ERR_NO_MEMORY", "out of memory"},
    {10010, "OSPC_ERR_OSPINIT_HARDWARE", "crypto hardware cannot be enabled"},
    {10020, "OSPC_ERR_OSPINIT_STATE", "the toolkit is not initialised"},
    {10110, "OSPC_ERR_BASE64_BAD_ARGS", "no text or buffer to decode"},
    {10120, "OSPC_ERR_BASE64_BUFFER_SMALL", "the decoded data does not fit the buffer"},
    {10130, "OSPC_ERR_BASE64_BAD_INPUT", "not Base64 text"},
    {12010, "OSPC_ERR_PROV_BAD_ARGS", "an argument of the provider missing"},
    {12020, "OSPC_ERR_PROV_BAD_SPNUMBER", "not 1 to 8 service points"},
    {12030, "OSPC_ERR_PROV_BAD_URL", "a service point URL the toolkit does not reach"},
    {12040, "OSPC_ERR_PROV_BAD_SETTING", "an HTTP setting out of its range"},
    {12050, "OSPC_ERR_PROV_BAD_KEY", "the private key cannot be parsed"},
    {12060, "OSPC_ERR_PROV_BAD_CERT", "a certificate cannot be parsed"},
    {12065, "OSPC_ERR_PROV_KEY_MISMATCH", "the local certificate is not of the private key"},
    {12070, "OSPC_ERR_PROV_NO_TLS_MATERIAL", "an https:// service point without its key material"},
    {12080, "OSPC_ERR_PROV_NO_ROOM", "the provider table is full"},
    {12090, "OSPC_ERR_PROV_INVALID_HANDLE", "no such provider"},
    {12100, "OSPC_ERR_PROV_BAD_ROUTE_TABLE", "a route table missing or malformed"},
    {13010, "OSPC_ERR_TRAN_BAD_ARGS", "a transaction operation without a required argument"},
    {13020, "OSPC_ERR_TRAN_NO_ROOM", "the transaction table is full"},
    {13030, "OSPC_ERR_TRAN_INVALID_HANDLE", "no such transaction"},
    {13040, "OSPC_ERR_TRAN_BAD_STATE", "an operation out of order"},
    {13050, "OSPC_ERR_TRAN_NO_DESTINATION", "past the end of the destination list"},
    {13060, "OSPC_ERR_TRAN_BAD_VALUE", "a value out of its kind's range"},
    {13070, "OSPC_ERR_TRAN_BUFFER_SMALL", "a text does not fit the caller's buffer"},
    {13080, "OSPC_ERR_TRAN_REQUEST_REFUSED", "the server refused the request"},
    {13090, "OSPC_ERR_TRAN_NOT_IMPLEMENTED", "no service point to try"},
    {13100, "kErrUnknownTransaction", "the server does not know the transaction"},
    {13110, "kErrConflictingRecord", "the issuer holds another record for the call"},
    {14010, "OSPC_ERR_COMM_NO_CONNECTION", "no connection"},
    {14020, "OSPC_ERR_COMM_TIMEOUT", "no whole answer in time"},
    {14030, "OSPC_ERR_COMM_TLS", "TLS failed"},
    {14040, "OSPC_ERR_COMM_BROKEN", "the connection broke"},
    {14050, "OSPC_ERR_COMM_HTTP_STATUS", "an HTTP status other than success"},
    {14060, "OSPC_ERR_COMM_BAD_MESSAGE", "not the well-formed message expected"},
    {14070, "OSPC_ERR_COMM_TOO_LARGE", "the message is over the wire's limit"},
    {15010, "OSPTK_ERR_SPOOL_UNREADABLE", "the usage spool could not be read"},
    {15020, "OSPTK_ERR_SPOOL_NOT_KEPT", "the usage spool could not keep the record"},
};

// The row of number, or nullptr for a number of no row (a server's own).
inline const ErrorName *error_name(int number) noexcept {
    for (const ErrorName &row : kErrorNames) {
        if (row.number == number) {
            return &row;
        }
    }
    return nullptr;
}

// "13080 (the server refused the request)": a number as a log line of ours says it.
inline std::string error_words(int number) {
    std::string text = std::to_string(number);
    const ErrorName *row = error_name(number);
    text += " (";
    text += row != nullptr ? row->words : "a number of the server's own";
    text += ')';
    return text;
}

} // namespace zelkor

#endif
