#pragma once

#include "store/linestore.h"

#include <cstdint>

namespace quillo::server {

// The target database already holds rooms or lines: nothing was copied.
class MigrationRefused : public StoreError {
public:
    using StoreError::StoreError;
};

struct MigrationCount {
    std::int64_t rooms = 0;
    std::int64_t lines = 0;
    std::int64_t bytes = 0; // of all lines together
};

} // namespace quillo::server
