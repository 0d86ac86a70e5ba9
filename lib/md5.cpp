#include "lib/md5.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vmsteward {

namespace {

constexpr uint32_t SINES[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int SHIFTS[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

// n must stay within 1 to 31: a shift by 32 is undefined for a 32-bit value. The entries of SHIFTS
// run from 4 to 23.
uint32_t rotate_left(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

struct MD5_STATE {
    // Each message needs a fresh object, because digest_block carries these words on from block to
    // block.
    uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

    void digest_block(const unsigned char* block) {
        uint32_t words[16];
        for (size_t i = 0; i < 16; i++) {
            words[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 |
                       uint32_t(block[i * 4 + 2]) << 16 | uint32_t(block[i * 4 + 3]) << 24;
        }
        uint32_t aa = a, bb = b, cc = c, dd = d;
        for (int i = 0; i < 64; i++) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = (bb & cc) | (~bb & dd);
                g = i;
            } else if (i < 32) {
                f = (dd & bb) | (~dd & cc);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = bb ^ cc ^ dd;
                g = (3 * i + 5) % 16;
            } else {
                f = cc ^ (bb | ~dd);
                g = (7 * i) % 16;
            }
            uint32_t next = bb + rotate_left(aa + f + SINES[i] + words[g], SHIFTS[i]);
            aa = dd;
            dd = cc;
            cc = bb;
            bb = next;
        }
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
};

void store_little_endian(uint32_t value, unsigned char* out) {
    for (int i = 0; i < 4; i++) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Pads the message with 0x80, zeros and its bit length (little endian) to whole blocks.
void md5_digest(const unsigned char* data, size_t length, unsigned char digest[16]) {
    MD5_STATE state;
    size_t whole = length - length % 64;
    for (size_t offset = 0; offset < whole; offset += 64) state.digest_block(data + offset);

    unsigned char tail[128] = {};
    size_t rest = length - whole;
    // An empty message may come with a null pointer, which memcpy must not receive even for zero
    // bytes.
    if (rest > 0) memcpy(tail, data + whole, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8 length bytes must fit behind the rest: 55 + 1 + 8 = 64 fills one
    // block exactly, while 56 needs a second.
    size_t tail_length = rest < 56 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(length) * 8;
    for (int i = 0; i < 8; i++)
        tail[tail_length - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    for (size_t offset = 0; offset < tail_length; offset += 64) state.digest_block(tail + offset);

    store_little_endian(state.a, digest);
    store_little_endian(state.b, digest + 4);
    store_little_endian(state.c, digest + 8);
    store_little_endian(state.d, digest + 12);
}

void write_hex(const unsigned char digest[16], char* out) {
    static const char HEX[] = "0123456789abcdef";
    for (size_t i = 0; i < 16; i++) {
        out[i * 2] = HEX[digest[i] >> 4];
        out[i * 2 + 1] = HEX[digest[i] & 0x0f];
    }
    out[32] = '\0';
}

}  // namespace

int md5_hex(const unsigned char* data, int length, char* out) {
    unsigned char digest[16];
    // Cast directly, a negative length would become a huge size_t.
    md5_digest(data, length > 0 ? static_cast<size_t>(length) : 0, digest);
    write_hex(digest, out);
    return 0;
}

std::string md5_hex_string(const std::string& text) {
    unsigned char digest[16];
    md5_digest(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    char out[33];
    write_hex(digest, out);
    return out;
}

}  // namespace vmsteward
