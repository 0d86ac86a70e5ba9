/*
 * Checks the MD5 functions against fixed digests, running each table entry through both the buffer
 * and the string form so that the two cannot drift apart. Separate tests cover lengths of zero or
 * less and text containing a NUL.
 */
#include "lib/md5.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace vmsteward;

namespace {

struct DIGEST_CASE {
    std::string input;
    const char* digest;
};

// RFC 1321's test suite, then lengths around the padding boundaries (55 and 56 bytes leave no
// room for the length in the last block; 64 and 128 are whole blocks).
const DIGEST_CASE DIGESTS[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {[] {
         // Builds 80 characters, one whole block and a rest of 16 bytes, so both the direct and
         // the padded path run.
         std::string eighty;
         for (int i = 0; i < 8; i++) eighty += "1234567890";
         return eighty;
     }(),
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
    {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
    {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

TEST(Md5, DigestsOfKnownInputsInBothForms) {
    for (const DIGEST_CASE& c : DIGESTS) {
        // Names the length instead of the input, which can be a million bytes long.
        SCOPED_TRACE("length " + std::to_string(c.input.size()));
        char out[40];
        // The buffer is larger than the 33 bytes needed, and the filler makes a write to the byte
        // just behind them visible.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(0, md5_hex(reinterpret_cast<const unsigned char*>(c.input.data()),
                             static_cast<int>(c.input.size()), out));
        EXPECT_STREQ(c.digest, out);
        EXPECT_EQ('x', out[33]) << "wrote past the 33 bytes";
        EXPECT_EQ(c.digest, md5_hex_string(c.input));
    }
}

TEST(Md5, LengthOfZeroOrLessDigestsTheEmptyMessage) {
    // Real bytes stand behind the pointer, so reading even one of them would change the digest.
    const unsigned char data[] = "abc";
    for (int length : {0, -1, -1000}) {
        char out[33];
        md5_hex(data, length, out);
        EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", out) << length;
    }
}

TEST(Md5, StringWithEmbeddedNulDigestsAllItsBytes) {
    // The explicit count of 5 is needed: built from the literal alone, the string would end at the
    // NUL and equal "ab".
    std::string text("ab\0cd", 5);
    EXPECT_EQ("5d622b3d4d8cc07754fd386e7f29326e", md5_hex_string(text));
    EXPECT_NE(md5_hex_string("ab"), md5_hex_string(text));
}

}  // namespace
