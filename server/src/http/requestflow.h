#pragma once

#include "http/daemonsettings.h"
#include "http/handler.h"
#include "http/requestrecord.h"
#include "http/suspension.h"
#include "store/storeservice.h"

#include <atomic>
#include <functional>
#include <string>

struct MHD_Connection;

namespace quillo::server {

class Admission;

// What happens to a request once it is in: its login is checked, it is
// routed, and it is answered at once or waits, suspended, for its write,
// its room's window, or a change in its room (see suspendAndHandOff()).
class RequestFlow {
public:
    RequestFlow(StoreService &store, const ServiceSettings &service, const DaemonSettings &settings,
                Admission &admission);

    // Answers the request, or has its connection wait; false when the
    // library takes no reply (the connection is then closed). Called again
    // for a request resumed after a wait.
    [[nodiscard]] bool answer(MHD_Connection *connection, RequestRecord &record);
    // The request has ended, its reply sent or not.
    void ended(const RequestRecord &record);
    // Writes from their queueing to the end of their reply.
    [[nodiscard]] int writesInFlight() const { return writesInFlight_.load(); }

private:
    // True when the request may go on (its account known, or its reply set);
    // false when its connection waits for the password check.
    bool checkLogin(MHD_Connection *connection, RequestRecord &record);
    // The connection waits until the request's room changes or its wait
    // ends; then it is routed again. False when it cannot wait: `routed` is
    // then answered at once, as a poll is.
    bool hold(MHD_Connection *connection, RequestRecord &record, const Request &request, Routed &routed);
    // Has the connection wait, holding a place in `budget`, while the work
    // that `submit` hands to another thread is done: that thread calls the
    // Answer it was given with the reply. `submit` returns false when the
    // thread takes no more work (the server stops). When the budget is
    // full, the request is answered busy() at once.
    using Answer = std::function<void(Response)>;
    bool handOffWork(MHD_Connection *connection, RequestRecord &record, WaitBudget &budget,
                     const std::function<Response()> &busy, const std::function<bool(const Answer &)> &submit);
    bool queueLoad(MHD_Connection *connection, RequestRecord &record, const Request &request, std::string room);
    bool queueWrite(MHD_Connection *connection, RequestRecord &record, Write write);
    bool takeSayToken(MHD_Connection *connection, RequestRecord &record);
    // The request's client, worked out once: see clientAddressOf().
    const std::string &clientOf(MHD_Connection *connection, RequestRecord &record);

    StoreService &store_;
    const ServiceSettings &service_;
    const DaemonSettings &settings_;
    Admission &admission_;
    WaitBudget waitingWrites_;
    WaitBudget waitingLoads_;
    std::atomic<int> writesInFlight_{0};
};

} // namespace quillo::server
