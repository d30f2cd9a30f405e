#pragma once

#include <QByteArray>

namespace quillo::net {

// What the logged-in account may do on a team's server, as its replies say.
// None: the server did not say (an open server, or no login yet).
enum class Role { None, Member, Moderator, Admin };

// The role a "Quillo-Role" value names; None for anything else.
[[nodiscard]] inline Role roleNamed(const QByteArray &value)
{
    const QByteArray name = value.trimmed().toLower();
    if (name == "member")
        return Role::Member;
    if (name == "moderator")
        return Role::Moderator;
    if (name == "admin")
        return Role::Admin;
    return Role::None;
}

// Moderators and admins remove lines and mute accounts.
[[nodiscard]] inline bool moderates(Role role)
{
    return role == Role::Moderator || role == Role::Admin;
}

} // namespace quillo::net
