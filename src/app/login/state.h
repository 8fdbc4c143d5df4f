#pragma once
// The human check of one connection: the pending captcha, its expiry and whether it was passed.
#include <map>
#include <optional>
#include <vector>

#include "util/captcha/captcha.h"
#include "util/types.h"

namespace kiv::app::login {

inline constexpr auto kCaptchaValidity = std::chrono::seconds(180);

struct HumanCheck {
  std::optional<std::map<int, captcha::Box>> pending;
  Time expiry{};
  bool validated = false;
};

// The replies of "captcha.check".
enum class CheckReply { Ok, Expired2, Expired3, Failed4 };

// A new captcha replaces the pending one and ends any earlier verification.
void StartCheck(HumanCheck& s, std::map<int, captcha::Box> boxes, Time now);
// Verifies the clicks (a non-empty list): a wrong count keeps the captcha, any other outcome uses it up.
CheckReply VerifyClicks(HumanCheck& s, const std::vector<captcha::Dot>& dots, Time now);

// The password login's gate: nullptr when it may go on, else the refusal (code 1).
const char* PasswordGate(const HumanCheck& s, Time now);

}  // namespace kiv::app::login

namespace kiv::app::login {

// Test mode only: the last few captchas generated, keyed by the SHA-1 of the main image's data URL,
// so that a browser test can click the right places. Nothing is kept outside test mode.
void RememberForTest(const std::string& image, const std::map<int, captcha::Box>& boxes);
// [{"image": sha1, "boxes": [{"index", "x", "y", "width", "height"}, ...]}, ...], newest first.
std::string RecentCaptchasJson();

}  // namespace kiv::app::login
