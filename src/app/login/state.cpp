#include "app/login/state.h"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "util/password/password.h"

namespace kiv::app::login {

void StartCheck(HumanCheck& s, std::map<int, captcha::Box> boxes, Time now) {
  s.pending = std::move(boxes);
  s.validated = false;
  s.expiry = now + kCaptchaValidity;
}

CheckReply VerifyClicks(HumanCheck& s, const std::vector<captcha::Dot>& dots, Time now) {
  if (!s.pending) return CheckReply::Expired2;
  if (s.expiry <= now) return CheckReply::Expired3;
  auto verdict = captcha::Check(*s.pending, dots);
  if (verdict == captcha::Verdict::WrongCount) return CheckReply::Failed4;
  s.pending.reset();
  if (verdict != captcha::Verdict::Pass) return CheckReply::Failed4;
  s.validated = true;
  return CheckReply::Ok;
}

const char* PasswordGate(const HumanCheck& s, Time now) {
  if (!s.validated) return "人机验证未通过";
  if (s.expiry <= now) return "人机验证已失效";
  return nullptr;
}

namespace {
struct Remembered {
  std::string image;
  std::map<int, captcha::Box> boxes;
};
std::mutex gRecentMu;
std::deque<Remembered> gRecent;
}  // namespace

void RememberForTest(const std::string& image, const std::map<int, captcha::Box>& boxes) {
  Remembered r{password::Sha1Hex(image), boxes};
  std::lock_guard lock(gRecentMu);
  gRecent.push_front(std::move(r));
  if (gRecent.size() > 16) gRecent.pop_back();
}

std::string RecentCaptchasJson() {
  std::lock_guard lock(gRecentMu);
  std::string out = "[";
  for (const auto& r : gRecent) {
    if (out.size() > 1) out += ",";
    out += fmt::format(R"({{"image":"{}","boxes":[)", r.image);
    bool first = true;
    for (const auto& [index, b] : r.boxes) {
      out += fmt::format(R"({}{{"index":{},"x":{},"y":{},"width":{},"height":{}}})", first ? "" : ",", index, b.x,
                         b.y, b.width, b.height);
      first = false;
    }
    out += "]}";
  }
  return out + "]";
}

}  // namespace kiv::app::login
