#pragma once

#include <functional>
#include <string>
#include <string_view>

// Test-mode diagnostics pages of this process: threads, live tasks, memory and allocator figures,
// plus sections other modules add (connections, hub counts).
namespace kiv::http::diagnostics {

// The page names below "/debug/pprof/" ("" is the index).
bool Known(std::string_view page);

// The text of one page, or an empty text for an unknown page.
std::string Render(std::string_view page);

// Adds (or replaces) a section shown on the "goroutine" (live tasks) page and on the index.
void AddSection(std::string name, std::function<std::string()> render);

}  // namespace kiv::http::diagnostics
