#pragma once

#include <atomic>
#include <functional>

struct MHD_Connection;

namespace quillo::server {

// Places for connections that wait for one kind of work (a write, a
// window's load) at once, so that waiting requests never take the places
// that polls need.
class WaitBudget {
public:
    explicit WaitBudget(unsigned places) : places_(places) {}
    // False, and nothing taken, when every place is taken.
    [[nodiscard]] bool take();
    void give() { taken_.fetch_sub(1); }

private:
    const unsigned places_;
    std::atomic<unsigned> taken_{0};
};

// Resumes a suspended connection, giving back its place in its budget
// first. Called once, from any thread.
class Resume {
public:
    Resume(MHD_Connection *connection, WaitBudget *budget) : connection_(connection), budget_(budget) {}
    void operator()() const;

private:
    MHD_Connection *connection_;
    WaitBudget *budget_;
};

// A request whose work must wait (a write, a window's load, a password
// check, a change in its room) suspends its connection, which then costs
// no thread, and hands the work to the thread that does it; that thread
// sets the request's reply, or leaves it to be routed again, and calls the
// Resume it was given; the library then calls the request's handler again.
//
// `handOff(resume)` passes the work on and returns true; false when nobody
// takes it, having set what the request goes on with: the connection is
// then resumed at once. With a budget, the connection holds one of its
// places until it is resumed; when all are taken this returns false and
// does nothing.
[[nodiscard]] bool suspendAndHandOff(MHD_Connection *connection, WaitBudget *budget,
                                     const std::function<bool(const Resume &)> &handOff);
// The same without a budget.
void suspendAndHandOff(MHD_Connection *connection, const std::function<bool(const Resume &)> &handOff);

} // namespace quillo::server
