/*
 * Moves one connection's human check from a pending captcha to a pass that the password gate
 * reads. These functions change the caller's state and lock nothing, so the login actions hold the
 * connection's lock from load to store. The test memory is separate, process-wide and under its
 * own mutex.
 */
#include "app/login/state.h"

#include <deque>
#include <mutex>
#include <vector>

#include "util/json.h"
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
  // Used up before the verdict is read, so the right number of clicks in wrong places gets no
  // second try: the next call returns Expired2.
  s.pending.reset();
  if (verdict != captcha::Verdict::Pass) return CheckReply::Failed4;
  s.validated = true;
  return CheckReply::Ok;
}

const char* PasswordGate(const HumanCheck& s, Time now) {
  if (!s.validated) return "人机验证未通过";
  // A pass does not renew the expiry: a captcha solved 170 s after its start leaves 10 s to log
  // in.
  if (s.expiry <= now) return "人机验证已失效";
  return nullptr;
}

namespace {
struct SeenBox {
  int Index = 0;
  int X = 0, Y = 0, Width = 0, Height = 0;
  KIV_FIELDS(SeenBox, KIV_FIELD(Index, "index"), KIV_FIELD(X, "x"), KIV_FIELD(Y, "y"), KIV_FIELD(Width, "width"),
             KIV_FIELD(Height, "height"))
};
struct Remembered {
  std::string Image;  // SHA-1 of the main image's data URL
  std::vector<SeenBox> Boxes;
  KIV_FIELDS(Remembered, KIV_FIELD(Image, "image"), KIV_FIELD(Boxes, "boxes"))
};
std::mutex gRecentMu;
std::deque<Remembered> gRecent;
}  // namespace

void RememberForTest(const std::string& image, const std::map<int, captcha::Box>& boxes) {
  Remembered r{password::Sha1Hex(image), {}};
  for (const auto& [index, b] : boxes) r.Boxes.push_back({index, b.x, b.y, b.width, b.height});
  std::lock_guard lock(gRecentMu);
  gRecent.push_front(std::move(r));
  // Each call adds one entry, so dropping one is enough to keep 16.
  if (gRecent.size() > 16) gRecent.pop_back();
}

std::string RecentCaptchasJson() {
  std::lock_guard lock(gRecentMu);
  return json::Encode(std::vector<Remembered>(gRecent.begin(), gRecent.end()));
}

}  // namespace kiv::app::login
