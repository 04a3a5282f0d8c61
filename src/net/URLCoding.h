// Percent coding of 8-bit URL text (the client's code page; nothing here knows UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace velm {

// Every address the loader requests: bytes 32..126 are kept except blank " # % * + < > [ \ ] ^ `
// { | }, which become "%XX" like control bytes, DEL and bytes from 128; what is left is RFC 3986's
// set of characters.
std::string EncodeURL(std::string_view text);
// Query text of the statistics request: as EncodeURL, but "+" and the byte 0x80 are kept.
std::string EncodeQuery(std::string_view text);
// One value of a query ("name=VALUE"): only letters, digits and - . _ ~ are kept, every other
// byte becomes "%XX", so "&", "#", "+", "=" and the code page's letters reach the site as typed.
std::string EncodeQueryValue(std::string_view text);
// "%XX" (one or two hexadecimal digits) becomes its byte; a "%" with no hexadecimal digits after
// it is dropped together with the two characters it covers; "+" stays "+".
std::string DecodeURL(std::string_view text);

}  // namespace velm
