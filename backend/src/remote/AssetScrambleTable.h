#pragma once

// The embedded web files are stored scrambled: byte i of a file's gzip stream XOR-ed with
// byte (i mod 32) of this table. The build's embedding tool and the file handler share it.
inline constexpr unsigned char assetScrambleTable[32] = {
    0x38, 0x58, 0xea, 0xc6, 0xa8, 0x89, 0x4b, 0x47, 0x24, 0x9f, 0x65, 0xfe, 0x27, 0xf0, 0x0f, 0xe4,
    0x5b, 0x7a, 0xfa, 0x0b, 0x00, 0xd3, 0x62, 0x9b, 0xd7, 0x9b, 0xcb, 0x91, 0xc8, 0x2d, 0x3d, 0x98,
};

// Scrambling and unscrambling are the same operation.
inline void scrambleAsset(const unsigned char* in, unsigned char* out, unsigned long size)
{
    unsigned long i = 0;
    for (; i + 32 <= size; i += 32)
        for (unsigned j = 0; j < 32; ++j)
            out[i + j] = in[i + j] ^ assetScrambleTable[j];
    for (; i < size; ++i)
        out[i] = in[i] ^ assetScrambleTable[i & 31];
}
