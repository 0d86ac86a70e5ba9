// The client's HTTP and SOCKS proxy settings (<proxy_info> in init_data.xml).
//
// The job wrapper opens no connection through a proxy; the record is read so that the init
// data is complete. The two passwords are the user's secrets: nothing in this system logs,
// prints or reports them.
#pragma once

#include "lib/xml_scanner.hpp"

namespace vmsteward {

struct PROXY_INFO {
    bool present;  // set by parse: a proxy server name was given
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];  // secret
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];  // secret
    char no_proxy[256];            // hosts reached without a proxy, in the client's notation
    // No element of <proxy_info> sets these: they keep their reset values.
    int autodetect_protocol;
    char autodetect_server_name[256];
    int autodetect_port;

    PROXY_INFO() { reset(); }

    // Flags false, texts empty, the three ports 80, autodetect_protocol 0.
    void reset();

    // Body of <proxy_info>, after the scanner returned that tag. Starts from all zero (ports
    // 0, not 80). 0 at </proxy_info>, where `present` is set from the two server names;
    // -112 (ERR_XML_PARSE) when the input ends first, `present` then not computed. The use
    // flags are taken as given. Unknown tags are passed over without logging.
    int parse(XML_SCANNER& xp);

    // All zero: flags false, texts empty, every number 0.
    void clear();
};

}  // namespace vmsteward
