/*
 * Turns roles into their stored words and back, and decides whether a string may name an account.
 * The name check walks the string one UTF-8 sequence at a time, and the first rule broken gives
 * the message. Nothing here keeps state, so the functions can be called in any order.
 */
#include "store/accountstore.h"

namespace quillo::server {

namespace {

// The code point of the UTF-8 sequence at `text[at]`, and its length; a
// length of 0 for a malformed, overlong or surrogate sequence.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    // Checked before the loop below, so a sequence cut off by the end of the text is never read
    // past it.
    if (length == 0 || at + length > text.size())
        return {0, 0};
    // Keeps the lead byte's payload bits: for C3 A9 the mask is 0x1f, leaving 3, and the loop
    // makes (3 << 6) | 0x29 = 0xe9.
    char32_t point = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return {0, 0};
        point = (point << 6) | (byte(i) & 0x3f);
    }
    // Indexed by length. C0 80 decodes to 0, below the 0x80 that two bytes must reach, so it is
    // refused.
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < shortest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return {0, 0};
    return {point, length};
}

// Code points that show as nothing, or as a space or a break: a name made
// of them could pass for another, or for none.
bool invisible(char32_t point)
{
    // The plain space, 0x20, is not covered here; accountNameProblem() tests it itself.
    return point < 0x20 || (point >= 0x7f && point <= 0xa0) || point == 0xad || point == 0x1680 ||
           (point >= 0x2000 && point <= 0x200f) || (point >= 0x2028 && point <= 0x202f) ||
           (point >= 0x205f && point <= 0x206f) || point == 0x3000 || point == 0xfeff ||
           (point >= 0xfff9 && point <= 0xfffb);
}

} // namespace

std::string_view roleName(Role role)
{
    switch (role) {
    case Role::Moderator:
        return "moderator";
    case Role::Admin:
        return "admin";
    case Role::Member:
        break;
    }
    return "member";
}

std::optional<Role> parseRole(std::string_view name)
{
    // Matching is exact, so "Admin" gives nullopt. A new role must join this list to be parsed.
    for (const Role role : {Role::Member, Role::Moderator, Role::Admin}) {
        if (name == roleName(role))
            return role;
    }
    return std::nullopt;
}

std::optional<std::string> accountNameProblem(std::string_view name)
{
    if (name.empty())
        return "an account name cannot be empty";
    // Bytes count, not characters: 17 two-byte letters make 34 and are refused.
    if (name.size() > kMaxAccountName)
        return "an account name is at most " + std::to_string(kMaxAccountName) + " bytes of UTF-8, not " +
               std::to_string(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const auto [point, length] = decodeAt(name, at);
        if (length == 0)
            return std::string("an account name must be UTF-8");
        if (point == ' ' || point == '<' || point == '>')
            return std::string("an account name cannot hold spaces, \"<\" or \">\"");
        if (point == ':')
            return std::string("an account name cannot hold \":\", which ends the name in a login");
        if (invisible(point))
            return std::string("an account name cannot hold control characters or blanks");
        // Never 0 here, so the loop always advances.
        at += length;
    }
    return std::nullopt;
}

} // namespace quillo::server
