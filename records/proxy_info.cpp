/*
 * Reads the proxy settings into a flat record of flags, numbers and fixed text buffers. clear()
 * zeroes the whole record, and reset() builds on it to add default ports. parse() starts from
 * clear(), collects fields in whatever order they come, and works out `present` once the closing
 * tag is reached.
 */
#include "records/proxy_info.hpp"

#include <cstring>

#include "lib/error_codes.hpp"
#include "records/field_text.hpp"

namespace vmsteward {

// Valid only while every member is plain data, for which zero bytes mean false, 0 or empty text. A
// member such as std::string would be corrupted by this.
void PROXY_INFO::clear() {
    memset(static_cast<void*>(this), 0, sizeof *this);
}

void PROXY_INFO::reset() {
    // Has to come first, since it would wipe the ports set below.
    clear();
    http_server_port = 80;
    socks_server_port = 80;
    autodetect_port = 80;
}

// Nothing here may write to standard error: the element carries the user's proxy passwords.
int PROXY_INFO::parse(XML_SCANNER& xp) {
    clear();
    while (!xp.next_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.is_tag("/proxy_info")) {
            // Decided at the closing tag because the names may arrive in either order. On
            // truncated input it stays false from clear().
            present = http_server_name[0] != '\0' || socks_server_name[0] != '\0';
            return 0;
        }
        if (xp.read_bool_field("use_http_proxy", use_http_proxy)) continue;
        if (xp.read_bool_field("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.read_bool_field("use_http_auth", use_http_auth)) continue;
        if (read_cut_text_field(xp, "socks_server_name", socks_server_name)) continue;
        if (xp.read_int_field("socks_server_port", socks_server_port)) continue;
        if (read_cut_text_field(xp, "http_server_name", http_server_name)) continue;
        if (xp.read_int_field("http_server_port", http_server_port)) continue;
        if (read_cut_text_field(xp, "socks5_user_name", socks5_user_name)) continue;
        if (read_cut_text_field(xp, "socks5_user_passwd", socks5_user_passwd)) continue;
        if (read_cut_text_field(xp, "http_user_name", http_user_name)) continue;
        if (read_cut_text_field(xp, "http_user_passwd", http_user_passwd)) continue;
        if (read_cut_text_field(xp, "no_proxy", no_proxy)) continue;
    }
    return ERR_XML_PARSE;
}

}  // namespace vmsteward
