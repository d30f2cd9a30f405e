#include "store/storeservice.h"

#include "store/team.h"

namespace quillo::server {

StoreService::StoreService(ChatStore &store, StoreServiceSettings settings)
    : store_(store), waiters_(settings.waiting),
      writer_(store, std::move(settings.log), std::chrono::seconds(1), settings.writeWait, settings.team),
      loader_(store, settings.loadWait), team_(settings.team.view)
{
    // An account that lost a room, or its role, has its held requests
    // looked at again.
    if (team_)
        team_->onChange([this](const std::vector<std::string> &accounts) { waiters_.accountsChanged(accounts); });
    // A line said here, or taken in from another server, wakes its room's waiters.
    store_.setChangeListener([this](const std::vector<std::string> &rooms) { waiters_.changed(rooms); });
}

StoreService::~StoreService()
{
    stop();
    store_.setChangeListener({});
    if (team_)
        team_->onChange(nullptr);
}

void StoreService::stop()
{
    waiters_.stop();
    writer_.stop();
    loader_.stop();
}

} // namespace quillo::server
