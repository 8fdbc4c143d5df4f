// The channel texts the dialog engine itself shows, formatted safely.
#pragma once

#include <string>
#include <string_view>

namespace kiv::dialog {

// Replaces the first "%d" of a text configured by the back office with n; any other "%" stays as it is
// (the text is not a format string of ours).
std::string FormatCount(std::string_view text, int64_t n);

}  // namespace kiv::dialog

namespace kiv::dialog {

// The texts of a channel that the engine uses (the rest are the widget's).
struct Texts {
  std::string Busy, Wait, Switch, Offline, Sorry, Assign, Close, Closed, Rated;
};

}  // namespace kiv::dialog
