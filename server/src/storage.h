#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::server {

class Transcript;
struct LineToStore;

// The database cannot be reached just now (it is down, restarting or cut
// off); nothing was stored, and asking again later may work.
class StoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the rooms and their lines live, as the request handling sees it:
// transcripts and the room list are served from memory and never wait for
// the database; writes return once they are committed.
class Store {
public:
    virtual ~Store() = default;

    // The room's transcript, or nullptr for an unknown room.
    [[nodiscard]] virtual std::shared_ptr<const Transcript> transcript(std::string_view room) const = 0;
    // Every room name followed by CR LF, in the order of creation.
    [[nodiscard]] virtual std::shared_ptr<const std::string> roomList() const = 0;
    // Stores the lines in their order with a single commit. For each line:
    // false when its room is unknown. Throws StoreError or StoreUnavailable,
    // and then none of them is stored.
    virtual std::vector<bool> appendAll(const std::vector<LineToStore> &lines) = 0;
    // False when a room of that name exists. Throws StoreError or StoreUnavailable.
    virtual bool createRoom(std::string_view name) = 0;
};

} // namespace quillo::server
