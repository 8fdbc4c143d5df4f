#pragma once
// The one masking step for anything logged that a client or peer sent or was sent: frames, request
// lines, traces. Secrets never reach the log in the clear.
#include <string>
#include <string_view>

namespace kiv::mask {

// Whether a key names a secret: passwords, tokens, secrets and keys, and the installation code.
// Case and underscores do not matter ("Password", "push_token", "jwtSecurity").
bool IsSecretKey(std::string_view key);

// The text with the value of every secret key replaced by "***": JSON members ("password":"x",
// also inside JSON carried as a string, \"password\":\"x\"), and query parameters (token=x). A value
// cut off by the end of the text is masked to the end. A key "code" counts only with a text value
// (the installation code; reply codes are numbers). Everything else is copied unchanged.
std::string Secrets(std::string_view text);
// The same, appended to `out` (a log line being laid out) instead of returned. With `max`, a caller
// that cuts what it gets to `max` bytes lets the scan stop early: the masked text is appended whole
// when it is at most `max` bytes long, else only its first bytes, more than `max` of them (the bytes
// past the cut cost the scan nothing).
void AppendSecrets(std::string& out, std::string_view text, size_t max = std::string_view::npos);

}  // namespace kiv::mask
