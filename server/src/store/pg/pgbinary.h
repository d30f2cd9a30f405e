#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quillo::server::pgbinary {

// PostgreSQL's binary formats (parameters, results, COPY) put integers in
// network byte order.

inline void appendInt16(std::string &out, std::uint16_t value)
{
    const std::uint16_t big = htobe16(value);
    out.append(reinterpret_cast<const char *>(&big), sizeof big);
}

inline void appendInt32(std::string &out, std::uint32_t value)
{
    const std::uint32_t big = htobe32(value);
    out.append(reinterpret_cast<const char *>(&big), sizeof big);
}

inline void appendInt64(std::string &out, std::int64_t value)
{
    const std::uint64_t big = htobe64(static_cast<std::uint64_t>(value));
    out.append(reinterpret_cast<const char *>(&big), sizeof big);
}

// The integer at `offset`, or 0 when `bytes` ends before it: a short field
// from a peer reads as 0 rather than past its end.
[[nodiscard]] inline std::uint32_t int32At(std::string_view bytes, std::size_t offset)
{
    std::uint32_t big = 0;
    if (offset <= bytes.size() && bytes.size() - offset >= sizeof big)
        std::memcpy(&big, bytes.data() + offset, sizeof big);
    return be32toh(big);
}

[[nodiscard]] inline std::int64_t int64At(std::string_view bytes, std::size_t offset)
{
    std::uint64_t big = 0;
    if (offset <= bytes.size() && bytes.size() - offset >= sizeof big)
        std::memcpy(&big, bytes.data() + offset, sizeof big);
    return static_cast<std::int64_t>(be64toh(big));
}

} // namespace quillo::server::pgbinary
