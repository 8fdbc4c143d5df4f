#include "app/login/state.h"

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

}  // namespace kiv::app::login
