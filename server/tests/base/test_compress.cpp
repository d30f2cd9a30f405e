#include "base/compress.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillo::server;

namespace {

std::string chatText(int lines)
{
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += "<Guest" + std::to_string(i % 97) + "> something said about " + std::to_string(i) + "\r\n";
    return text;
}

// The kept form once held deflateBound's capacity, about the size of the
// whole text, for every transcript asked for compressed.
TEST(Compress, KeepsOnlyTheCompressedSize)
{
    const std::string text = chatText(10000);
    for (const auto container : {Container::Gzip, Container::Zlib}) {
        const std::string packed = compress(text, container);
        EXPECT_LT(packed.size(), text.size() / 3);
        EXPECT_LE(packed.capacity(), packed.size() + 32);
    }
}

} // namespace
