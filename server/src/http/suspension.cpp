/*
 * Parks a request's connection while other work runs: a place is taken if there is a budget, the
 * connection is suspended, then its Resume is handed on.
 */
#include "http/suspension.h"

#include <microhttpd.h>

namespace quillo::server {

bool WaitBudget::take()
{
    if (taken_.fetch_add(1) >= places_) {
        taken_.fetch_sub(1);
        return false;
    }
    return true;
}

void Resume::operator()() const
{
    if (budget_)
        budget_->give();
    MHD_resume_connection(connection_);
}

bool suspendAndHandOff(MHD_Connection *connection, WaitBudget *budget,
                       const std::function<bool(const Resume &)> &handOff)
{
    if (budget && !budget->take())
        return false;
    // Suspended before the hand-off, because another thread may call the Resume before handOff has
    // even returned.
    MHD_suspend_connection(connection);
    const Resume resume(connection, budget);
    if (!handOff(resume))
        resume();
    return true;
}

void suspendAndHandOff(MHD_Connection *connection, const std::function<bool(const Resume &)> &handOff)
{
    static_cast<void>(suspendAndHandOff(connection, nullptr, handOff));
}

} // namespace quillo::server
