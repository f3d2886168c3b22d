// ospd-testpki: makes throw-away key material for the demo and labs: a CA, a certificate for
// ospd on 127.0.0.1 and localhost, and a client certificate for the module, in a folder given.
#include <cstdio>
#include <exception>
#include <string>

#include "test_pki.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: ospd-testpki DIR\n"
                        "  writes DIR/ca.pem, DIR/server.pem, DIR/server.key (for ospd) and\n"
                        "  DIR/client.env: PRIVATE_KEY, LOCAL_CERT and CA_CERT as osp.conf takes\n"
                        "  them (Base64 DER)\n");
        return 2;
    }
    const std::string dir = argv[1];
    try {
        ospd::pki::Authority ca("ospd test CA");
        ospd::pki::Issued server = ca.issue_server("ospd", {"127.0.0.1", "::1"}, {"localhost"});
        ospd::pki::Issued client = ca.issue_client("qorix");
        ospd::pki::write_file(dir + "/ca.pem", ca.cert_pem(), false);
        ospd::pki::write_file(dir + "/server.pem", server.cert_pem, false);
        ospd::pki::write_file(dir + "/server.key", server.key_pem, true);
        ospd::pki::write_file(dir + "/client.env",
                              "PRIVATE_KEY=" + ospd::pki::base64(client.key_der) + "\n" +
                                  "LOCAL_CERT=" + ospd::pki::base64(client.cert_der) + "\n" +
                                  "CA_CERT=" + ospd::pki::base64(ca.cert_der()) + "\n",
                              true);
    } catch (const std::exception &e) {
        fprintf(stderr, "ospd-testpki: %s\n", e.what());
        return 1;
    }
    return 0;
}
