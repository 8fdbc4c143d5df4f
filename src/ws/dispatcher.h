#pragma once
#include <memory>
#include <string_view>

#include "util/types.h"

namespace kiv::ws {

class Client;

// Handles one request text of a connection (runs on a worker task).
void Dispatch(const std::shared_ptr<Client>& c, std::string_view message);
void Dispatch(const std::shared_ptr<Client>& c, std::string_view message, Time now);

}  // namespace kiv::ws
