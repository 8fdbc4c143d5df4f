#pragma once

namespace kiv::router {

// Fills the action table (once, at start, before the server listens).
void RegisterActions();

}  // namespace kiv::router
