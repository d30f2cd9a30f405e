// A transcript as published to requests: its text, its tags, and its
// compressed forms, made once on the first request that accepts them.
#include "store/chatstore.h"

#include "base/compress.h"

namespace quillo::server {

Transcript::Transcript(std::shared_ptr<const TextBuffer> buffer, std::size_t begin, std::size_t end,
                       std::string_view tag)
    : buffer_(std::move(buffer)), begin_(begin), end_(end)
{
    const std::string quoted = "\"" + std::string(tag);
    etags_[static_cast<int>(Coding::Identity)] = quoted + "\"";
    etags_[static_cast<int>(Coding::Gzip)] = quoted + ".gz\"";
    etags_[static_cast<int>(Coding::Deflate)] = quoted + ".zl\"";
}

std::string_view Transcript::gzip() const
{
    std::call_once(gzipOnce_, [this] {
        gzip_ = compress(text(), Container::Gzip);
        compressedBytes_ += gzip_.capacity();
    });
    return gzip_;
}

std::string_view Transcript::deflate() const
{
    std::call_once(deflateOnce_, [this] {
        deflate_ = compress(text(), Container::Zlib);
        compressedBytes_ += deflate_.capacity();
    });
    return deflate_;
}

} // namespace quillo::server
